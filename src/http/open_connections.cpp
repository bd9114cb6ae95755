#include "http/open_connections.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/free_memory.hpp"

namespace onesite::http {

namespace {

// A burst is this many connections open at once; a handful coming and going
// is none. Even a few dozen closing connections can leave a megabyte free in
// the middle of the heap (a parked connection holds about 19 KB), and a
// trim at each halving costs little next to closing them.
constexpr std::size_t kBurst = 32;
constexpr std::size_t kNoTrim = SIZE_MAX;

std::atomic<std::size_t> openCount{0};
// The count at which memory is next given back: half the burst's peak, then
// half of that, and so on down to none, so that each halving returns what
// the connections gone since the last one held.
std::atomic<std::size_t> trimAt{kNoTrim};
// Each trim starts a round. Every connection thread empties its own caches
// (free_memory.hpp) once a round, when it next closes a connection: the one
// that trims does so first, the others when their own connections close.
std::atomic<unsigned> trimRound{0};
thread_local unsigned roundSeen = 0;

constexpr std::chrono::milliseconds kStreamTrimInterval{250};
std::atomic<std::int64_t> lastStreamTrim{0};  // steady clock, in ms; 0: never

}  // namespace

OpenConnection::OpenConnection() {
  std::size_t now = openCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now < kBurst) return;
  std::size_t want = now / 2;
  std::size_t at = trimAt.load(std::memory_order_relaxed);
  while ((at == kNoTrim || want > at) && !trimAt.compare_exchange_weak(at, want, std::memory_order_relaxed)) {
  }
}

OpenConnection::~OpenConnection() {
  std::size_t now = openCount.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t at = trimAt.load(std::memory_order_relaxed);
  // One thread wins the exchange and trims.
  if (at != kNoTrim && now <= at &&
      trimAt.compare_exchange_strong(at, now == 0 ? kNoTrim : now / 2, std::memory_order_relaxed)) {
    roundSeen = trimRound.fetch_add(1, std::memory_order_relaxed) + 1;
    giveBackFreeMemory();
    return;
  }
  if (unsigned round = trimRound.load(std::memory_order_relaxed); round != roundSeen) {
    roundSeen = round;
    giveBackFreeMemory();
  }
}

void trimAfterStreamBurst() {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastStreamTrim.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kStreamTrimInterval.count()) return;
  // One thread wins the exchange and trims.
  if (lastStreamTrim.compare_exchange_strong(last, now, std::memory_order_relaxed)) giveBackFreeMemory();
}

}  // namespace onesite::http
