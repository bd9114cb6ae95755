#include "http/h2_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace onesite::http::h2 {

namespace {

constexpr std::chrono::milliseconds kTrimInterval{250};

std::atomic<std::int64_t> lastTrim{0};  // steady clock, in ms; 0: never

}  // namespace

void trimAfterBurst() {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastTrim.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kTrimInterval.count()) return;
  // One thread wins the exchange and trims.
  if (!lastTrim.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
}

}  // namespace onesite::http::h2
