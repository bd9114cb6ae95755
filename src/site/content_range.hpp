#pragma once
// The text of a Content-Range value, "bytes first-last/size" or, when
// nothing could be served, "bytes */size", built without allocating.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "site/range_parser.hpp"

namespace onesite::site {

class ContentRange {
 public:
  // A range of a file of the given size.
  ContentRange(const ByteRange& r, std::int64_t size) {
    append("bytes ");
    number(r.start);
    append("-");
    number(r.start + r.length - 1);
    append("/");
    number(size);
  }

  // No range of a file of the given size.
  explicit ContentRange(std::int64_t size) {
    append("bytes */");
    number(size);
  }

  std::string_view text() const { return {buf_, len_}; }

 private:
  // The buffer holds the longest text there is; the bounds are checked all
  // the same, so that no range, however built, writes past it.
  void append(std::string_view s) {
    std::size_t n = std::min(s.size(), sizeof buf_ - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
  }
  void number(std::int64_t v) {
    auto r = std::to_chars(buf_ + len_, buf_ + sizeof buf_, v);
    if (r.ec == std::errc{}) len_ = static_cast<std::size_t>(r.ptr - buf_);
  }

  // "bytes " and three numbers of at most 20 characters with two separators.
  char buf_[6 + 3 * 20 + 2];
  std::size_t len_ = 0;
};

}  // namespace onesite::site
