#pragma once
// Reading the Range header of a request against a file of known size.
#include <cstdint>
#include <string_view>
#include <vector>

namespace onesite::site {

// One stretch of the file to send: 0 <= start < size, length >= 1 and
// start + length <= size.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeParse {
  ok,         // out holds the ranges in request order (possibly none)
  invalid,    // the value is malformed: 416 "invalid range"
  noOverlap,  // well-formed, but no range touches the file
};

// Only "bytes=" (in that case) is understood. Ranges are neither sorted nor
// merged: overlapping and repeated ones stay as the client listed them.
// out is cleared first, so a caller may reuse it.
RangeParse parseRanges(std::string_view value, std::int64_t size, std::vector<ByteRange>& out);

}  // namespace onesite::site
