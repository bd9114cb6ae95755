#include "site/range_parser.hpp"

#include "site/content_range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace onesite::site {
namespace {

using R = ByteRange;

struct Case {
  std::string_view value;
  std::int64_t size;
  RangeParse result;
  std::vector<ByteRange> ranges;
};

std::string show(const std::vector<ByteRange>& ranges) {
  std::string s;
  for (const ByteRange& r : ranges) s += "[" + std::to_string(r.start) + "+" + std::to_string(r.length) + "]";
  return s;
}

TEST(RangeParser, Table) {
  constexpr auto ok = RangeParse::ok;
  constexpr auto invalid = RangeParse::invalid;
  constexpr auto none = RangeParse::noOverlap;
  const Case cases[] = {
      // The plain forms on a 10-byte file.
      {"bytes=0-0", 10, ok, {R{0, 1}}},
      {"bytes=-3", 10, ok, {R{7, 3}}},
      {"bytes=5-", 10, ok, {R{5, 5}}},
      {"bytes=8-100", 10, ok, {R{8, 2}}},
      {"bytes=0-9", 10, ok, {R{0, 10}}},
      {"bytes=-20", 10, ok, {R{0, 10}}},  // a suffix longer than the file is the file
      // Nothing is asked for: no ranges, no failure.
      {"", 10, ok, {}},
      {"bytes=", 10, ok, {}},
      {"bytes= , ,", 10, ok, {}},
      // Lists keep request order, repeats and overlaps; empty elements and
      // blanks (space, tab, CR, LF) around elements and numbers are skipped.
      {"bytes=0-4,0-4", 10, ok, {R{0, 5}, R{0, 5}}},
      {"bytes=5-6,0-1,1-2", 10, ok, {R{5, 2}, R{0, 2}, R{1, 2}}},
      {"bytes=,0-1,,\t 2 - 3 \r\n,", 10, ok, {R{0, 2}, R{2, 2}}},
      // Elements past the end are skipped; with nothing left, no overlap.
      {"bytes=0-1,10-20", 10, ok, {R{0, 2}}},
      {"bytes=10-", 10, none, {}},
      {"bytes=10-abc", 10, none, {}},  // past the end, the last part is not looked at
      {"bytes=10-abc,0-0", 10, ok, {R{0, 1}}},
      {"bytes=-0", 10, none, {}},
      {"bytes=0-", 0, none, {}},
      {"bytes=-5", 0, none, {}},
      // Signs: "+" is allowed, "-" reads a negative number.
      {"bytes=+2-+3", 10, ok, {R{2, 2}}},
      {"bytes=-+3", 10, ok, {R{7, 3}}},
      {"bytes=2--3", 10, invalid, {}},
      {"bytes=--3", 10, invalid, {}},
      {"bytes=+-2-3", 10, invalid, {}},
      {"bytes=++2-3", 10, invalid, {}},
      // Malformed: the unit, a missing "-", numbers, an end before its start.
      {"bytes=5-3", 10, invalid, {}},
      {"Bytes=0-1", 10, invalid, {}},
      {"items=0-1", 10, invalid, {}},
      {" bytes=0-1", 10, invalid, {}},
      {"bytes =0-1", 10, invalid, {}},
      {"bytes=5", 10, invalid, {}},
      {"bytes=-", 10, invalid, {}},
      {"bytes=0x1-2", 10, invalid, {}},
      {"bytes=1 2-3", 10, invalid, {}},
      {"bytes=a-", 10, invalid, {}},
      {"bytes=-a", 10, invalid, {}},
      {"bytes=1-2a", 10, invalid, {}},
      {"bytes=9223372036854775808-", 10, invalid, {}},
      {"bytes=-9223372036854775808", 10, invalid, {}},
      {"bytes=0-99999999999999999999", 10, invalid, {}},
      // The first invalid element ends parsing, whatever came before it.
      {"bytes=0-1,5-3", 10, invalid, {}},
      {"bytes=0-1,x", 10, invalid, {}},
      {"bytes=10-,5-3", 10, invalid, {}},
      // The extremes of the number range.
      {"bytes=0-9223372036854775807", 10, ok, {R{0, 10}}},
      {"bytes=9223372036854775806-", std::numeric_limits<std::int64_t>::max(), ok,
       {R{9223372036854775806, 1}}},
      {"bytes=-9223372036854775807", std::numeric_limits<std::int64_t>::max(), ok,
       {R{0, std::numeric_limits<std::int64_t>::max()}}},
  };
  std::vector<ByteRange> out{R{99, 99}};  // reused: earlier content must not leak into a result
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.value << "\" on " << c.size << " bytes");
    EXPECT_EQ(parseRanges(c.value, c.size, out), c.result);
    EXPECT_EQ(show(out), show(c.ranges));
  }
}

// The Content-Range text holds the longest numbers a range can have.
TEST(ContentRange, Table) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    ContentRange text;
    std::string_view expected;
  } cases[] = {
      {ContentRange(R{0, 1}, 10), "bytes 0-0/10"},
      {ContentRange(R{7, 3}, 10), "bytes 7-9/10"},
      {ContentRange(R{kMax - 1, 1}, kMax), "bytes 9223372036854775806-9223372036854775806/9223372036854775807"},
      {ContentRange(R{0, kMax}, kMax), "bytes 0-9223372036854775806/9223372036854775807"},
      {ContentRange(10), "bytes */10"},
      {ContentRange(kMax), "bytes */9223372036854775807"},
      {ContentRange(std::numeric_limits<std::int64_t>::min()), "bytes */-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text.text(), c.expected);
}

}  // namespace
}  // namespace onesite::site
