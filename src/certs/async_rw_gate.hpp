#pragma once
// A reader-writer lock for coroutines: any number of shared holders at once,
// or one exclusive holder alone. Waiters queue in arrival order on their own
// executors without blocking a thread, each at most until its deadline; a
// waiting exclusive holder keeps later shared ones behind it, so a stream of
// readers cannot starve a change.
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "certs/signal.hpp"

namespace onesite::certs {

class AsyncRwGate {
 public:
  enum class Mode : std::uint8_t { shared, exclusive };

  // true: held in that mode and must be released in it; false: the deadline
  // came first.
  boost::asio::awaitable<bool> acquire(Mode mode, Deadline deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Signal<Unit>> turn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && admits(mode)) {
        take(mode);
      } else {
        turn = std::make_shared<Signal<Unit>>(executor);
        queue_.push_back({mode, turn});
      }
    }
    if (!turn) co_return true;
    if ((co_await turn->wait(deadline)).has_value()) co_return true;
    // Out of the queue at once: a change that gave up must not keep the
    // readers behind it waiting.
    std::vector<std::shared_ptr<Signal<Unit>>> admitted;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(queue_, [&](const Waiter& w) { return w.turn == turn; });
      admitted = admitWaiting();
    }
    for (const auto& next : admitted) next->deliver(Unit{});
    co_return false;
  }

  void release(Mode mode) {
    std::vector<std::shared_ptr<Signal<Unit>>> admitted;
    {
      std::lock_guard lock(mutex_);
      if (mode == Mode::exclusive) writer_ = false;
      else --readers_;
      admitted = admitWaiting();
    }
    for (const auto& next : admitted) next->deliver(Unit{});
  }

 private:
  struct Unit {};
  struct Waiter {
    Mode mode;
    std::shared_ptr<Signal<Unit>> turn;
  };

  // Takes the gate for the waiters at the front that fit; the caller hands
  // them their turn once the lock is let go. A waiter whose deadline has
  // just passed has given up its claim and is dropped.
  std::vector<std::shared_ptr<Signal<Unit>>> admitWaiting() {
    std::vector<std::shared_ptr<Signal<Unit>>> admitted;
    while (!queue_.empty() && admits(queue_.front().mode)) {
      Waiter next = std::move(queue_.front());
      queue_.pop_front();
      if (!next.turn->claim()) continue;
      take(next.mode);
      admitted.push_back(std::move(next.turn));
    }
    return admitted;
  }

  bool admits(Mode mode) const { return !writer_ && (mode == Mode::shared || readers_ == 0); }
  void take(Mode mode) {
    if (mode == Mode::exclusive) writer_ = true;
    else ++readers_;
  }

  std::mutex mutex_;
  bool writer_ = false;
  std::size_t readers_ = 0;
  std::deque<Waiter> queue_;
};

// Releases a held gate when its scope ends, also when a waiting coroutine is
// destroyed.
class RwGateHold {
 public:
  RwGateHold(AsyncRwGate& gate, AsyncRwGate::Mode mode) : gate_(&gate), mode_(mode) {}
  RwGateHold(const RwGateHold&) = delete;
  RwGateHold& operator=(const RwGateHold&) = delete;
  ~RwGateHold() {
    if (gate_ != nullptr) gate_->release(mode_);
  }

 private:
  AsyncRwGate* gate_;
  AsyncRwGate::Mode mode_;
};

}  // namespace onesite::certs
