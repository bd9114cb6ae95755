// The Range parser, the HTTP date reader and entity-tag list scanning on
// arbitrary bytes.
//
// Beyond not crashing, the promises the range step builds on are checked:
// every range lies inside the file, a failure leaves no ranges behind, and
// a date that was read, written back in IMF-fixdate form, reads as the same
// second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "base/http_date.hpp"
#include "base/http_date_parse.hpp"
#include "site/entity_tags.hpp"
#include "site/range_parser.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRanges(std::string_view value, std::int64_t size) {
  static std::vector<onesite::site::ByteRange> ranges;
  onesite::site::RangeParse result = onesite::site::parseRanges(value, size, ranges);
  if (result != onesite::site::RangeParse::ok) {
    check(ranges.empty());
    check(result == onesite::site::RangeParse::invalid || value.starts_with("bytes="));
    return;
  }
  for (const onesite::site::ByteRange& r : ranges) {
    check(r.start >= 0 && r.start < size);
    check(r.length >= 1 && r.length <= size - r.start);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes, when there are that many, choose one file size
  // besides the fixed ones; the rest is the header value.
  std::int64_t chosen = 10;
  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    chosen = static_cast<std::int64_t>(raw >> 1);
  }
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  std::string_view value = size >= 8 ? whole.substr(8) : whole;

  for (std::int64_t fileSize : {std::int64_t{0}, std::int64_t{1}, std::int64_t{10}, chosen,
                                std::numeric_limits<std::int64_t>::max()}) {
    checkRanges(whole, fileSize);
    checkRanges(value, fileSize);
  }

  for (std::string_view text : {whole, value}) {
    if (std::optional<std::time_t> t = onesite::parseHttpDate(text)) {
      char written[onesite::kHttpDateLength];
      onesite::formatHttpDate(*t, written);
      check(onesite::parseHttpDate(std::string_view(written, sizeof written)) == t);
    }
    // No response carries a tag: nothing but a star may ever match.
    for (auto how : {onesite::site::TagComparison::strong, onesite::site::TagComparison::weak}) {
      if (onesite::site::tagListMatches(text, "", how)) check(text.find('*') != std::string_view::npos);
    }
  }
  return 0;
}
