#include "base/http_date_parse.hpp"

#include <gtest/gtest.h>

namespace onesite {
namespace {

constexpr std::time_t kNov1994 = 784111777;  // 1994-11-06 08:49:37 UTC

TEST(HttpDateParse, ReadsTheThreeForms) {
  struct Case {
    std::string_view text;
    std::time_t when;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},
      // The weekday names a day, it is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},
      // Other zone abbreviations in the old form are still universal time.
      {"Sunday, 06-Nov-94 08:49:37 UTC", kNov1994},
      // Two-digit years: 69 to 99 are 1969 to 1999, 00 to 68 are 2000 to 2068.
      {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
      // Calendar corners.
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Fri, 31 Dec 9999 23:59:60 GMT", 253402300799},  // no second after the last one a date can name
      {"Thu, 31 Dec 1998 23:59:60 GMT", 915148800},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second is the next minute's first
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text), std::optional<std::time_t>(c.when)) << c.text;
  }
}

TEST(HttpDateParse, RefusesAnythingElse) {
  for (std::string_view text : {
           "",
           "yesterday",
           "784111777",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 +0000",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun,  06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sun, 06 Nov 1994 08:49 GMT",
           "Sun, 06 Nov 1994 08:49:37.5 GMT",
           "Sunday, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sunday, 06-Nov-94 08:49:37",
           "Sunday, 06-Nov-94 08:49:37 gmt",
           "Sunday, 06-Nov-94 08:49:37 G",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 1994 GMT",
           "Sun Nov  6 08:49:37 94",
           "Sun, 31 Feb 1994 08:49:37 GMT",
           "Sun, 29 Feb 1900 08:49:37 GMT",
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 32 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 1994 08:49:61 GMT",
       }) {
    EXPECT_EQ(parseHttpDate(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace onesite
