#include "certs/acme_retry.hpp"

#include <gtest/gtest.h>

#include <set>

namespace onesite::certs {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// 2024-06-01 00:00:00 UTC
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::from_time_t(1717200000);

TEST(RetryAfter, SecondsOrAnHttpDate) {
  struct Case {
    std::string value;
    std::chrono::seconds wait;
  };
  for (const Case& c : std::vector<Case>{{"120", 120s},
                                         {"0", 0s},
                                         {" 7 ", 7s},
                                         {"Sat, 01 Jun 2024 00:01:30 GMT", 90s},
                                         {"Saturday, 01-Jun-24 00:00:10 GMT", 10s},
                                         {"Sat Jun  1 00:00:05 2024", 5s},
                                         // Past dates and unreadable values count as zero.
                                         {"Fri, 31 May 2024 23:00:00 GMT", 0s},
                                         {"-5", 0s},
                                         {"1.5", 0s},
                                         {"soon", 0s},
                                         {"", 0s}}) {
    EXPECT_EQ(retryAfter(c.value, kNow), c.wait) << c.value;
  }
  // Absurd values do not overflow.
  EXPECT_GT(retryAfter("99999999999999999999999999", kNow), std::chrono::hours(24 * 365 * 50));
}

TEST(RepeatDelay, BackoffDoublesUpToTenSeconds) {
  const std::vector<milliseconds> expected{1s, 2s, 4s, 8s, 10s, 10s, 10s};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    int n = static_cast<int>(i) + 1;
    milliseconds low = repeatDelay(n, std::nullopt, kNow, 1ms);
    milliseconds high = repeatDelay(n, std::nullopt, kNow, 1000ms);
    EXPECT_EQ(low, std::min<milliseconds>(expected[i] + 1ms, 10s)) << n;
    EXPECT_EQ(high, std::min<milliseconds>(expected[i] + 1000ms, 10s)) << n;
  }
  EXPECT_EQ(repeatDelay(1000, std::nullopt, kNow, 500ms), 10s);
}

TEST(RepeatDelay, RetryAfterHasNoUpperLimit) {
  EXPECT_EQ(repeatDelay(1, "120", kNow, 1ms), 120001ms);
  EXPECT_EQ(repeatDelay(9, "3600", kNow, 1000ms), 3601000ms);
  EXPECT_EQ(repeatDelay(3, "nonsense", kNow, 250ms), 250ms);
}

TEST(PollDelay, RetryAfterOrOneSecond) {
  EXPECT_EQ(pollDelay(std::nullopt, kNow), 1s);
  EXPECT_EQ(pollDelay("0", kNow), 1s);
  EXPECT_EQ(pollDelay("x", kNow), 1s);
  EXPECT_EQ(pollDelay("3", kNow), 3s);
}

TEST(RandomSpread, StaysWithinOneToAThousandMilliseconds) {
  std::set<long> seen;
  for (int i = 0; i < 2000; ++i) {
    milliseconds spread = randomSpread();
    ASSERT_GE(spread, 1ms);
    ASSERT_LE(spread, 1000ms);
    seen.insert(static_cast<long>(spread.count()));
  }
  EXPECT_GT(seen.size(), 500u);
}

}  // namespace
}  // namespace onesite::certs
