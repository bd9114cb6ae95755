/*
 * Turns a Range header value into byte ranges that lie inside a file of the given size.
 * parseRanges splits the value at commas and has readElement judge and clip each non-empty
 * element. One malformed element voids the whole value, while an element with no bytes in the file
 * is merely dropped. Accepted ranges keep the request's order, and overlaps or duplicates are not
 * merged.
 */
#include "site/range_parser.hpp"

#include <charconv>
#include <optional>

#include "site/entity_tags.hpp"

namespace onesite::site {

namespace {

// A decimal signed 64-bit number: an optional sign, then digits only.
std::optional<std::int64_t> readNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);  // from_chars takes "-" but not "+"
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check; a number too
  // large for 64 bits is caught by the error code.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class Element { range, noOverlap, invalid };

Element readElement(std::string_view element, std::int64_t size, ByteRange& out) {
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return Element::invalid;
  std::string_view first = trimHeaderBlanks(element.substr(0, dash));
  std::string_view last = trimHeaderBlanks(element.substr(dash + 1));

  if (first.empty()) {
    // A suffix: the last L bytes.
    if (last.empty() || last.starts_with('-')) return Element::invalid;
    std::optional<std::int64_t> n = readNumber(last);
    if (!n || *n < 0) return Element::invalid;
    // For 1000 bytes, "-200" gives start 800 and length 200, and "-5000" gives the whole file.
    // "-0", or any suffix of an empty file, overlaps nothing.
    std::int64_t length = *n < size ? *n : size;
    if (length == 0) return Element::noOverlap;
    out = ByteRange{size - length, length};
    return Element::range;
  }

  std::optional<std::int64_t> start = readNumber(first);
  if (!start || *start < 0) return Element::invalid;
  // Past the end the element cannot be served, however its end is written.
  if (*start >= size) return Element::noOverlap;
  if (last.empty()) {
    out = ByteRange{*start, size - *start};
    return Element::range;
  }
  std::optional<std::int64_t> end = readNumber(last);
  if (!end || *end < *start) return Element::invalid;
  // The last position is inclusive: for 1000 bytes, "900-5000" is cut to 999 and yields length
  // 100.
  std::int64_t e = *end < size ? *end : size - 1;
  out = ByteRange{*start, e - *start + 1};
  return Element::range;
}

}  // namespace

RangeParse parseRanges(std::string_view value, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (value.empty()) return RangeParse::ok;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return RangeParse::invalid;
  value.remove_prefix(kUnit.size());

  bool skipped = false;
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view element = trimHeaderBlanks(value.substr(0, comma));
    if (!element.empty()) {
      ByteRange r;
      switch (readElement(element, size, r)) {
        case Element::invalid:
          // Ranges accepted before the bad element are discarded too.
          out.clear();
          return RangeParse::invalid;
        case Element::noOverlap:
          skipped = true;
          break;
        case Element::range:
          out.push_back(r);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // For 1000 bytes, "bytes=0-9,5000-" is still ok with one range; "bytes=5000-" alone is
  // noOverlap. A value with only empty elements is ok with no ranges.
  if (out.empty() && skipped) return RangeParse::noOverlap;
  return RangeParse::ok;
}

}  // namespace onesite::site
