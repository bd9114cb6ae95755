/*
 * Keeps the waiting streams in a doubly linked queue threaded through the streams themselves, so
 * joining and leaving allocate nothing. next() unlinks what it returns, so a stream with more to
 * send must be added again.
 */
#include "http/h2_scheduler.hpp"

#include <algorithm>

#include "http/h2_stream.hpp"

namespace onesite::http::h2 {

bool Scheduler::add(Stream& s) {
  if (s.ready || s.aborted() || s.pendingOutput() == 0) return false;
  if (s.sendWindow <= 0) return false;
  s.ready = true;
  s.nextReady = nullptr;
  s.prevReady = tail_;
  if (tail_) tail_->nextReady = &s;
  else head_ = &s;
  tail_ = &s;
  return true;
}

// Neighbours hold plain pointers to the stream, so it must leave the round before it is destroyed.
void Scheduler::remove(Stream& s) {
  if (!s.ready) return;
  if (s.prevReady) s.prevReady->nextReady = s.nextReady;
  else head_ = s.nextReady;
  if (s.nextReady) s.nextReady->prevReady = s.prevReady;
  else tail_ = s.prevReady;
  s.ready = false;
  s.nextReady = s.prevReady = nullptr;
}

Stream* Scheduler::next() {
  Stream* s = head_;
  if (s) remove(*s);
  return s;
}

std::size_t Scheduler::allowance(const Stream& s, std::int64_t connectionWindow, std::uint32_t maxFrame,
                                 std::size_t budget) {
  // Neither window may be negative, since the casts would make it huge. Pending 20000, windows
  // 65535 and 9000, frame 16384 and a larger budget allow 9000.
  std::uint64_t n = std::min<std::uint64_t>(s.pendingOutput(), static_cast<std::uint64_t>(s.sendWindow));
  n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(connectionWindow));
  n = std::min<std::uint64_t>(n, maxFrame);
  n = std::min<std::uint64_t>(n, budget);
  return static_cast<std::size_t>(n);
}

}  // namespace onesite::http::h2
