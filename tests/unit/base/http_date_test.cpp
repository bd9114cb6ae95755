#include "base/http_date.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

namespace onesite {
namespace {

// Every time a file system can report gets a well-formed IMF-fixdate: times
// past the four year digits stand at the nearest end of years 0 to 9999.
// Each row is formatted first on a thread of its own, where nothing has been
// formatted before, then again after another time on this thread.
TEST(FormatHttpDate, Table) {
  struct Case {
    std::time_t t;
    std::string_view text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::time_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {std::numeric_limits<std::time_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    std::string first;
    std::thread([&] { first = formatHttpDate(c.t); }).join();
    EXPECT_EQ(first, c.text) << c.t;
    formatHttpDate(c.t == 0 ? 1 : 0);
    EXPECT_EQ(formatHttpDate(c.t), c.text) << c.t;
    EXPECT_EQ(formatHttpDate(c.t), c.text) << c.t << " repeated";
  }
}

TEST(CurrentHttpDate, IsWellFormed) {
  std::string now;
  std::thread([&] { now = currentHttpDate(); }).join();
  ASSERT_EQ(now.size(), kHttpDateLength);
  EXPECT_EQ(now.substr(3, 2), ", ");
  EXPECT_TRUE(now.ends_with(" GMT"));
  EXPECT_EQ(now.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace onesite
