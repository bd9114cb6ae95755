#pragma once
// Connections that went quiet, in the order they did, on this thread. A
// connection gives back what it holds beyond its state (stream objects,
// output buffers, the TLS memory buffers) and parks only once it has stayed
// quiet for kIdleTrimDelay: a client that sends its next requests as soon as
// the answers arrive would otherwise have everything freed and made again on
// every round. One sweep task per thread, running only while some
// connection is listed, wakes every kIdleTrimDelay and trims those that have
// been listed that long.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace onesite::http::h2 {

inline constexpr std::chrono::milliseconds kIdleTrimDelay{100};

class IdleSweep {
 public:
  // A connection's place in its thread's list.
  class Member {
   public:
    Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member() { IdleSweep::leave(*this); }

    // Called by the sweep once the member has been listed for the delay; it
    // is off the list by then, and checks itself whether it is still quiet.
    virtual void idleLongEnough() = 0;

   private:
    friend class IdleSweep;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    std::chrono::steady_clock::time_point since_{};
    bool listed_ = false;
  };

  // `m` went quiet now: it goes to the end of the list (again, if listed).
  // The sweep starts on `ex` if it is not running.
  static void enlist(Member& m, const boost::asio::any_io_executor& ex) {
    // Moved without ending the sweep: a connection alone on the list that
    // goes quiet round after round would otherwise cancel the sweep's timer
    // and have it set again (a timerfd_settime) every round.
    unlink(m);
    State& s = state();
    m.since_ = std::chrono::steady_clock::now();
    m.prev_ = s.tail;
    m.next_ = nullptr;
    if (s.tail) s.tail->next_ = &m;
    else s.head = &m;
    s.tail = &m;
    m.listed_ = true;
    if (!s.running) {
      s.running = true;
      boost::asio::co_spawn(ex, sweep(), boost::asio::detached);
    }
  }

  static void leave(Member& m) {
    if (!m.listed_) return;
    unlink(m);
    // Nothing left to wait for: the sweep ends now rather than at its next
    // wake, so that it keeps no event loop running.
    State& s = state();
    if (!s.head && s.timer) s.timer->cancel();
  }

 private:
  static void unlink(Member& m) {
    if (!m.listed_) return;
    State& s = state();
    if (m.prev_) m.prev_->next_ = m.next_;
    else s.head = m.next_;
    if (m.next_) m.next_->prev_ = m.prev_;
    else s.tail = m.prev_;
    m.prev_ = m.next_ = nullptr;
    m.listed_ = false;
  }

  struct State {
    Member* head = nullptr;
    Member* tail = nullptr;
    bool running = false;
    boost::asio::steady_timer* timer = nullptr;  // the sweep's, while it waits
  };
  static State& state() {
    thread_local State s;
    return s;
  }

  static boost::asio::awaitable<void> sweep() {
    State& s = state();
    // Whichever way the task ends (its event loop may drop it unrun), the
    // next connection to go quiet starts another.
    struct Ended {
      State& s;
      ~Ended() {
        s.running = false;
        s.timer = nullptr;
      }
    } ended{s};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (s.head) {
      timer.expires_after(kIdleTrimDelay);
      s.timer = &timer;
      boost::system::error_code ignored;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      s.timer = nullptr;
      const auto due = std::chrono::steady_clock::now() - kIdleTrimDelay;
      while (s.head && s.head->since_ <= due) {
        Member& m = *s.head;
        leave(m);
        m.idleLongEnough();
      }
    }
  }
};

}  // namespace onesite::http::h2
