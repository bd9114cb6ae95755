#pragma once
// Child tasks that cannot outlive their owner. Each child is counted from the
// moment it is spawned until its coroutine frame is gone, however it ends:
// returning, throwing, or destroyed before it ran. The owner joins the group
// before it lets go of anything the children use.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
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

// Wakes the one task of the thread that waits on it, as a timer that never
// expires would when cancelled, without the timer queue: the wait is the
// task's own completion handler, kept here. wake() posts it to the thread's
// queue, from where it goes to the task's own executor: like a timer's
// completion, it runs after whatever the thread had ready when it woke (the
// writer thus finds every response of a burst of requests, not the first).
// A wake() with no task waiting does nothing; the waiter re-checks its
// condition after wait() returns. Whoever owns the object makes sure no
// task waits when it goes.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& thread) : thread_(thread) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  auto wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](Waiter waiter) {
          waiter_.emplace(std::move(waiter));
          // A waiting task is work of its thread's, as a timer's wait is.
          work_.emplace(boost::asio::prefer(thread_, boost::asio::execution::outstanding_work.tracked));
        },
        boost::asio::use_awaitable);
  }
  void wake() {
    if (!waiter_) return;
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    boost::asio::post(thread_, std::move(waiter));
    work_.reset();
  }

 private:
  // What use_awaitable makes of a wait that completes with nothing.
  using Waiter = boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>;
  boost::asio::any_io_executor thread_;
  std::optional<Waiter> waiter_;
  std::optional<boost::asio::any_io_executor> work_;  // while a task waits
};

class TaskGroup {
 public:
  // Children run on `ex`; what ends them (the count, a failure) runs on
  // `inner`, the thread's own executor, at once when the child ends on that
  // thread rather than in a later turn of `ex`.
  TaskGroup(const boost::asio::any_io_executor& ex, const boost::asio::any_io_executor& inner)
      : ex_(ex), inner_(inner), done_(ex), state_(new State) {
    state_->done = &done_;
  }
  // Children still counted here (possible only when their executor is torn
  // down under them) no longer reach this object.
  ~TaskGroup() {
    state_->done = nullptr;
    release(state_);
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor. An exception that ends it goes to
  // onFailure(std::exception_ptr), which must not throw.
  template <class OnFailure>
  void spawn(boost::asio::awaitable<void> task, OnFailure onFailure) {
    boost::asio::co_spawn(ex_, std::move(task),
                          boost::asio::bind_executor(inner_, Ended<OnFailure>{Member(state_), std::move(onFailure)}));
  }

  // Runs fn() on the group's executor, counted like a child until it has run
  // or been dropped unrun.
  template <class Fn>
  void post(Fn fn) {
    boost::asio::post(ex_, [member = Member(state_), fn = std::move(fn)]() mutable { fn(); });
  }

  std::size_t size() const { return state_->count; }

  // Returns once every child has ended.
  boost::asio::awaitable<void> join() {
    while (state_->count > 0) co_await done_.wait();
  }

 private:
  // Single-threaded, like everything of one connection: plain counts.
  struct State {
    std::size_t count = 0;  // children
    std::size_t refs = 1;   // the group and its members
    Signal* done = nullptr;
  };
  static void release(State* state) {
    if (--state->refs == 0) delete state;
  }

  // One child's place in the count. It lives in the child's completion
  // handler, which co_spawn keeps until the child's coroutine frame is gone
  // and destroys with it if the child never ran, so the count drops however
  // the child ends.
  class Member {
   public:
    explicit Member(State* state) : state_(state) {
      ++state_->count;
      ++state_->refs;
    }
    Member(Member&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Member& operator=(Member&&) = delete;
    Member(const Member&) = delete;
    ~Member() {
      if (!state_) return;
      if (--state_->count == 0 && state_->done) state_->done->fire();
      release(state_);
    }

   private:
    State* state_;
  };

  template <class OnFailure>
  struct Ended {
    Member member;
    OnFailure onFailure;
    void operator()(std::exception_ptr e) {
      if (e) onFailure(e);
    }
  };

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor inner_;
  Signal done_;
  State* state_;
};

}  // namespace onesite::http
