#pragma once
// The text of a Content-Range value, "bytes first-last/size" or, when
// nothing could be served, "bytes */size", built without allocating.
#include <charconv>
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
  void append(std::string_view s) {
    for (char c : s) buf_[len_++] = c;
  }
  void number(std::int64_t v) {
    len_ = static_cast<std::size_t>(std::to_chars(buf_ + len_, buf_ + sizeof buf_, v).ptr - buf_);
  }

  // "bytes " and three numbers of at most 20 characters with two separators.
  char buf_[6 + 3 * 20 + 2];
  std::size_t len_ = 0;
};

}  // namespace onesite::site
