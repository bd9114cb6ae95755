#pragma once
// A wall clock that moves only when a test moves it, and the timer hook that
// goes with it: a renewal that sleeps waits until the test advances the clock
// past its moment, so months pass without real waiting.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "certs/signal.hpp"

namespace onesite::certs::testing {

class VirtualTime {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // Starts at a whole second, as certificates count time.
  VirtualTime()
      : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
        start_(now_),
        monotonicStart_(std::chrono::steady_clock::now()) {}

  time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::steady_clock::time_point monotonic() const { return monotonicStart_ + (now() - start_); }

  // The timer hook: returns at once for a moment already reached, else when
  // the clock is advanced to it.
  boost::asio::awaitable<void> sleepUntil(time_point when) {
    auto wake = std::make_shared<Signal<int>>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (when <= now_) co_return;
      sleepers_.push_back({when, wake});
    }
    changed_.notify_all();
    co_await wake->wait(std::chrono::steady_clock::now() + std::chrono::hours(24));
  }

  // Waits (in real time, a few seconds at most) until something sleeps, and
  // returns the earliest moment a sleeper waits for.
  time_point nextSleeper() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !sleepers_.empty(); })) {
      ADD_FAILURE() << "nothing went to sleep";
      return now_;
    }
    time_point earliest = sleepers_.front().when;
    for (const Sleeper& s : sleepers_) earliest = std::min(earliest, s.when);
    return earliest;
  }

  // Moves the clock on to `when` and wakes whoever sleeps until then.
  void advanceTo(time_point when) {
    std::vector<std::shared_ptr<Signal<int>>> due;
    {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, when);
      std::erase_if(sleepers_, [&](const Sleeper& s) {
        if (s.when > now_) return false;
        if (auto wake = s.wake.lock()) due.push_back(std::move(wake));
        return true;
      });
    }
    for (const auto& wake : due) wake->fire(0);
  }

 private:
  struct Sleeper {
    time_point when;
    // Weak: a sleeper belongs to its coroutine, which the manager's workers
    // destroy with the manager.
    std::weak_ptr<Signal<int>> wake;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_;
  const time_point start_;
  const std::chrono::steady_clock::time_point monotonicStart_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace onesite::certs::testing
