#pragma once
// Child tasks that cannot outlive their owner. Each child is counted from the
// moment it is spawned until its coroutine frame is gone, however it ends:
// returning, throwing, or destroyed before it ran. The owner joins the group
// before it lets go of anything the children use.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

namespace onesite::http {

// Wakes tasks of the same thread that wait for something to happen. Waiters
// re-check their condition after wait() returns: it also returns when the
// wait is cancelled.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  void fire() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;  // never expires: only fire() ends a wait
};

class TaskGroup {
 public:
  explicit TaskGroup(const boost::asio::any_io_executor& ex)
      : ex_(ex), done_(ex), state_(std::make_shared<State>()) {
    state_->done = &done_;
  }
  // Children still counted here (possible only when their executor is torn
  // down under them) no longer reach this object.
  ~TaskGroup() { state_->done = nullptr; }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor. An exception that ends it goes to
  // onFailure(std::exception_ptr), which must not throw.
  template <class OnFailure>
  void spawn(boost::asio::awaitable<void> task, OnFailure onFailure) {
    boost::asio::co_spawn(ex_, child(Member(state_), std::move(task), std::move(onFailure)),
                          boost::asio::detached);
  }

  std::size_t size() const { return state_->count; }

  // Returns once every child has ended.
  boost::asio::awaitable<void> join() {
    while (state_->count > 0) co_await done_.wait();
  }

 private:
  struct State {
    std::size_t count = 0;
    Signal* done = nullptr;
  };

  // One child's place in the count. It lives in the child's coroutine frame
  // (as a parameter), so the count drops whenever that frame is destroyed.
  class Member {
   public:
    explicit Member(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->count; }
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&&) = delete;
    ~Member() {
      if (state_ && --state_->count == 0 && state_->done) state_->done->fire();
    }

   private:
    std::shared_ptr<State> state_;
  };

  template <class OnFailure>
  static boost::asio::awaitable<void> child(Member member, boost::asio::awaitable<void> task, OnFailure onFailure) {
    (void)member;
    try {
      co_await std::move(task);
    } catch (...) {
      onFailure(std::current_exception());
    }
  }

  boost::asio::any_io_executor ex_;
  Signal done_;
  std::shared_ptr<State> state_;
};

}  // namespace onesite::http
