/*
 * Works out the waits between tries and polls from a Retry-After value, a backoff or a default.
 * retryAfter reads the header for both repeatDelay and pollDelay and keeps its result between zero
 * and kLongestWait, so that callers can add to it without overflow. The current time and the
 * random part are passed in to repeatDelay, so its result depends on its arguments alone.
 */
#include "certs/acme_retry.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>

#include "base/http_date_parse.hpp"

namespace onesite::certs {

namespace {

using namespace std::chrono_literals;

// Far beyond any time bound, and small enough that no sum overflows.
constexpr std::int64_t kLongestWait = 100LL * 365 * 24 * 3600;
constexpr auto kBackoffLimit = 10s;
constexpr auto kPollDefault = 1s;

}  // namespace

std::chrono::seconds retryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      // Checked after each digit, so a long run of digits stops before the product can overflow.
      if (seconds >= kLongestWait) return std::chrono::seconds(kLongestWait);
    }
    return std::chrono::seconds(seconds);
  }
  std::optional<std::time_t> date = parseHttpDate(value);
  if (!date) return 0s;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(*date) - now);
  return std::clamp(left, 0s, std::chrono::seconds(kLongestWait));
}

std::chrono::milliseconds repeatDelay(int n, std::optional<std::string_view> retryAfterHeader,
                                      std::chrono::system_clock::time_point now, std::chrono::milliseconds random) {
  if (retryAfterHeader) return retryAfter(*retryAfterHeader, now) + random;
  // n = 3 gives 4 s plus the random part; from n = 5 the base is the 10 s limit itself, so the
  // random part no longer counts.
  std::chrono::milliseconds base = n <= 1 ? 1s : n >= 5 ? kBackoffLimit : std::chrono::seconds(1LL << (n - 1));
  return std::min<std::chrono::milliseconds>(base + random, kBackoffLimit);
}

std::chrono::milliseconds pollDelay(std::optional<std::string_view> retryAfterHeader,
                                    std::chrono::system_clock::time_point now) {
  std::chrono::seconds wait = retryAfterHeader ? retryAfter(*retryAfterHeader, now) : 0s;
  return wait > 0s ? std::chrono::milliseconds(wait) : std::chrono::milliseconds(kPollDefault);
}

std::chrono::milliseconds randomSpread() {
  std::uint32_t value = 0;
  // Without random bytes the spread becomes 1 ms, still within the promised range.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
  return std::chrono::milliseconds(1 + value % 1000);
}

}  // namespace onesite::certs
