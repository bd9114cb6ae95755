#include "site/preconditions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace onesite::site {
namespace {

// The file's time: Sun, 06 Nov 1994 08:49:37 GMT, plus half a second that
// the header dates cannot express.
constexpr timespec kMtime{784111777, 500'000'000};
constexpr timespec kEpoch{0, 0};
constexpr std::string_view kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
constexpr std::string_view kAtOldForm = "Sunday, 06-Nov-94 08:49:37 GMT";

constexpr Outcome absent = Outcome::absent;
constexpr Outcome holds = Outcome::holds;
constexpr Outcome fails = Outcome::fails;

TEST(SingleConditions, IfMatch) {
  struct Case {
    std::string_view value;
    Outcome outcome;
  } cases[] = {
      {"", absent},
      {"*", holds},
      {"\"x\", *", holds},
      {"\"x\"", fails},  // no response has a tag to match
      {"W/\"x\"", fails},
      {",,", fails},
      {"bare", fails},
  };
  for (const Case& c : cases) EXPECT_EQ(ifMatch(c.value, ""), c.outcome) << c.value;
  // With a tag to compare against, the comparison is strong.
  EXPECT_EQ(ifMatch("\"v1\"", "\"v1\""), holds);
  EXPECT_EQ(ifMatch("W/\"v1\"", "\"v1\""), fails);
}

TEST(SingleConditions, IfNoneMatch) {
  struct Case {
    std::string_view value;
    Outcome outcome;
  } cases[] = {
      {"", absent}, {"*", fails}, {"\"x\"", holds}, {"W/\"x\", \"y\"", holds}, {"bare", holds}, {"\"x\", *", fails},
  };
  for (const Case& c : cases) EXPECT_EQ(ifNoneMatch(c.value, ""), c.outcome) << c.value;
  // With a tag to compare against, the comparison is weak.
  EXPECT_EQ(ifNoneMatch("W/\"v1\"", "\"v1\""), fails);
}

TEST(SingleConditions, IfUnmodifiedSince) {
  struct Case {
    std::string_view value;
    timespec mtime;
    Outcome outcome;
  } cases[] = {
      {"", kMtime, absent},
      {kBefore, kMtime, fails},
      {kAt, kMtime, holds},  // equal to the second, the half second is cut
      {kAtOldForm, kMtime, holds},
      {kAfter, kMtime, holds},
      {"not a date", kMtime, absent},
      {kBefore, kEpoch, absent},  // the epoch means no usable time
  };
  for (const Case& c : cases) EXPECT_EQ(ifUnmodifiedSince(c.value, c.mtime), c.outcome) << c.value;
}

TEST(SingleConditions, IfModifiedSince) {
  struct Case {
    std::string_view method, value;
    timespec mtime;
    Outcome outcome;
  } cases[] = {
      {"GET", "", kMtime, absent},
      {"GET", kAt, kMtime, fails},  // not modified
      {"HEAD", kAfter, kMtime, fails},
      {"GET", kBefore, kMtime, holds},
      {"GET", "Sun Nov  6 08:49:37 1994", kMtime, fails},
      {"POST", kAt, kMtime, absent},
      {"get", kAt, kMtime, absent},
      {"GET", "garbage", kMtime, absent},
      {"GET", kAfter, kEpoch, absent},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ifModifiedSince(c.method, c.value, c.mtime), c.outcome) << c.method << " " << c.value;
}

TEST(SingleConditions, IfRange) {
  struct Case {
    std::string_view method, value;
    timespec mtime;
    Outcome outcome;
  } cases[] = {
      {"GET", "", kMtime, absent},
      {"GET", "\"x\"", kMtime, fails},
      {"GET", " W/\"x\" ", kMtime, fails},
      {"GET", kAt, kMtime, holds},
      {"HEAD", kAtOldForm, kMtime, holds},
      {"GET", kBefore, kMtime, fails},
      {"GET", kAfter, kMtime, fails},  // only the same second validates
      {"GET", "garbage", kMtime, fails},
      {"GET", "Thu, 01 Jan 1970 00:00:00 GMT", kEpoch, holds},  // the epoch is not special here
      {"POST", "\"x\"", kMtime, absent},
      {"PUT", kBefore, kMtime, absent},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ifRange(c.method, c.value, "", c.mtime), c.outcome) << c.method << " " << c.value;
}

// The order in which a file response weighs them.
TEST(Preconditions, Order) {
  constexpr auto proceed = Verdict::proceed;
  constexpr auto notModified = Verdict::notModified;
  constexpr auto failed = Verdict::preconditionFailed;
  const std::string before(kBefore), at(kAt), after(kAfter);
  struct Case {
    std::string_view method;
    std::vector<std::pair<std::string_view, std::string>> fields;
    Verdict verdict;
    std::string_view range;
  } cases[] = {
      {"GET", {}, proceed, ""},
      {"GET", {{"If-Match", "*"}}, proceed, ""},
      {"GET", {{"If-Match", "\"a\""}}, failed, ""},
      {"POST", {{"If-Match", "\"a\""}}, failed, ""},
      // If-Match present: If-Unmodified-Since is not looked at.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, proceed, ""},
      {"GET", {{"If-Unmodified-Since", before}}, failed, ""},
      {"GET", {{"If-Unmodified-Since", at}}, proceed, ""},
      {"GET", {{"If-None-Match", "*"}}, notModified, ""},
      {"HEAD", {{"If-None-Match", "*"}}, notModified, ""},
      {"POST", {{"If-None-Match", "*"}}, failed, ""},
      // A failed If-Match wins over a failed If-None-Match.
      {"GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, failed, ""},
      // If-None-Match holds: If-Modified-Since is not evaluated.
      {"GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", after}}, proceed, ""},
      {"GET", {{"If-Modified-Since", at}}, notModified, ""},
      {"GET", {{"If-Modified-Since", before}}, proceed, ""},
      {"POST", {{"If-Modified-Since", at}}, proceed, ""},
      {"GET", {{"If-Modified-Since", "nonsense"}}, proceed, ""},
      // Range survives unless If-Range fails.
      {"GET", {{"Range", "bytes=0-1"}}, proceed, "bytes=0-1"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, proceed, ""},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, proceed, "bytes=0-1"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, proceed, ""},
      {"POST", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, proceed, "bytes=0-1"},
      {"GET", {{"If-Range", "\"a\""}}, proceed, ""},
      // Only the first field line of a name counts; an empty one is missing.
      {"GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, proceed, ""},
      {"GET", {{"If-Match", ""}, {"If-Match", "\"a\""}}, proceed, ""},
      {"GET", {{"Range", "bytes=1-2"}, {"Range", "bytes=3-4"}}, proceed, "bytes=1-2"},
      // Names in any letter case; names that only come close are other fields.
      {"GET", {{"if-none-match", "*"}}, notModified, ""},
      {"GET", {{"RANGE", "bytes=0-1"}, {"if-RANGE", "\"a\""}}, proceed, ""},
      // A lone conditional field among others is found whatever its case.
      {"GET", {{"Accept", "*/*"}, {"user-agent", "x"}, {"if-modified-since", at}}, notModified, ""},
      {"PUT", {{"Content-Length", "0"}, {"IF-UNMODIFIED-SINCE", before}}, failed, ""},
      {"GET", {{"If-Matcx", "\"a\""}, {"If-Rangx", "\"a\""}, {"If-None-Matcx", "*"}, {"Rangy", "bytes=0-1"},
               {"If-Modified-Sincx", at}, {"If-Unmodified-Sincx", before}},
       proceed, ""},
  };
  for (const Case& c : cases) {
    http::HeaderMap fields;
    std::string trace(c.method);
    for (const auto& [name, value] : c.fields) {
      fields.add(name, value);
      trace += " | " + std::string(name) + ": " + value;
    }
    SCOPED_TRACE(trace);
    PreconditionResult p = evaluatePreconditions(fields, c.method, "", kMtime);
    EXPECT_EQ(p.verdict, c.verdict);
    EXPECT_EQ(p.range, c.range);
  }
}

}  // namespace
}  // namespace onesite::site
