#pragma once
// When a certificate is renewed: in the last third of its lifetime (at most
// the last 30 days), plus a small random delay so that slots issued together
// are not all renewed in the same instant.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace onesite::certs {

struct RenewalSchedule {
  std::chrono::system_clock::time_point earliest;  // notAfter - window
  std::chrono::system_clock::duration jitterBound;  // the delay is drawn from [0, jitterBound)
};

// window = lifetime / 3 (truncated), at most 30 days; jitter bound =
// min(window / 10, 1 hour). A certificate that ends before it starts has no
// window: it is renewed at its notAfter.
RenewalSchedule renewalSchedule(std::chrono::system_clock::time_point notBefore,
                                std::chrono::system_clock::time_point notAfter);

// The random delays of renewal: a generator seeded once, shared by every
// slot's renewal. Not for keys, which come from the cryptographic source.
class Jitter {
 public:
  explicit Jitter(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, bound); zero when the bound is not positive.
  std::chrono::system_clock::duration below(std::chrono::system_clock::duration bound);

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// A renewal moment drawn from the schedule.
std::chrono::system_clock::time_point renewalTime(const RenewalSchedule& schedule, Jitter& jitter);

// The wait after a failed attempt: 30 minutes plus up to 30 more.
std::chrono::system_clock::duration retryDelay(Jitter& jitter);

}  // namespace onesite::certs
