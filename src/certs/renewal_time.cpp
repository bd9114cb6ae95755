/*
 * Computes when a certificate is due for renewal and how long to wait after a failed attempt, each
 * as a fixed base plus a random part drawn from a shared, locked generator.
 */
#include "certs/renewal_time.hpp"

#include <algorithm>

namespace onesite::certs {

namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr system_clock::duration kLongestWindow = 24h * 30;
constexpr system_clock::duration kLongestJitter = 1h;
constexpr system_clock::duration kRetryBase = 30min;
constexpr system_clock::duration kRetrySpread = 30min;

}  // namespace

RenewalSchedule renewalSchedule(system_clock::time_point notBefore, system_clock::time_point notAfter) {
  // Dates in reverse order count as a zero lifetime, which keeps the window from turning negative.
  system_clock::duration lifetime = std::max(notAfter - notBefore, system_clock::duration::zero());
  // A 90-day lifetime gives a 30-day window and the 1-hour jitter cap; 6 hours give 2 hours and 12
  // minutes.
  system_clock::duration window = std::min(lifetime / 3, kLongestWindow);
  return {notAfter - window, std::min(window / 10, kLongestJitter)};
}

system_clock::duration Jitter::below(system_clock::duration bound) {
  if (bound <= system_clock::duration::zero()) return system_clock::duration::zero();
  // The distribution includes both ends, hence the minus one.
  std::uniform_int_distribution<system_clock::rep> pick(0, bound.count() - 1);
  std::lock_guard lock(mutex_);
  return system_clock::duration(pick(engine_));
}

system_clock::time_point renewalTime(const RenewalSchedule& schedule, Jitter& jitter) {
  return schedule.earliest + jitter.below(schedule.jitterBound);
}

system_clock::duration retryDelay(Jitter& jitter) { return kRetryBase + jitter.below(kRetrySpread); }

}  // namespace onesite::certs
