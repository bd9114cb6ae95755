#pragma once
// A lock for coroutines: one holder at a time, the others wait in turn on
// their own executors without blocking a thread, each at most until its
// deadline.
#include <deque>
#include <mutex>

#include "certs/signal.hpp"

namespace onesite::certs {

class AsyncGate {
 public:
  struct Unit {};

  // true: the gate is held and must be released; false: the deadline came
  // first.
  boost::asio::awaitable<bool> acquire(Deadline deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Signal<Unit>> turn;
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
      } else {
        turn = std::make_shared<Signal<Unit>>(executor);
        queue_.push_back(turn);
      }
    }
    if (!turn) co_return true;
    co_return (co_await turn->wait(deadline)).has_value();
  }

  // Hands the gate to the next waiter still waiting, or opens it.
  void release() {
    std::shared_ptr<Signal<Unit>> next;
    {
      std::lock_guard lock(mutex_);
      while (!queue_.empty() && !next) {
        std::shared_ptr<Signal<Unit>> candidate = std::move(queue_.front());
        queue_.pop_front();
        if (candidate->claim()) next = std::move(candidate);
      }
      if (!next) held_ = false;
    }
    if (next) next->deliver(Unit{});
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Signal<Unit>>> queue_;
};

// Releases a held gate when its scope ends, also when a waiting coroutine is
// destroyed.
class GateHold {
 public:
  explicit GateHold(AsyncGate& gate) : gate_(&gate) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { release(); }
  void release() {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->release();
  }

 private:
  AsyncGate* gate_;
};

}  // namespace onesite::certs
