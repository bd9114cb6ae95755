#pragma once
// Waiting across threads with a time bound: a coroutine waits on its own
// executor for a value that another thread (a worker, an issuance) hands
// over, or for its deadline, whichever comes first.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

// One value for one waiter. The first of fire() and the deadline decides; the
// loser's call does nothing. fire() may come from any thread and before or
// after wait() starts; the waiter resumes on the executor the signal was
// made with.
template <class T>
class Signal : public std::enable_shared_from_this<Signal<T>> {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor) : channel_(executor, 1), timer_(executor) {}

  bool fire(T value) {
    if (!claim()) return false;
    deliver(std::move(value));
    return true;
  }

  // The two halves of fire(), for a caller that must decide under its own lock
  // and hand over after releasing it.
  bool claim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true);
  }
  void deliver(T value) { channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(value))); }

  // The value, or nullopt when the deadline came first. Call once.
  boost::asio::awaitable<std::optional<T>> wait(Deadline deadline) {
    auto self = this->shared_from_this();  // whoever else held the signal may let go meanwhile
    timer_.expires_at(deadline);
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec && self->claim()) self->channel_.try_send(boost::system::error_code{}, std::optional<T>());
    });
    auto [ec, value] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer_.cancel();
    if (ec) co_return std::nullopt;
    co_return std::move(value);
  }

 private:
  std::atomic<bool> claimed_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> channel_;
  boost::asio::steady_timer timer_;
};

// Runs blocking work on the workers and waits for its result on the caller's
// executor, at most until the deadline; nullopt when the deadline came first.
// The work then finishes on its own and its result is dropped.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> runBlocking(
    boost::asio::any_io_executor workers, Deadline deadline, Work work) {
  using Result = std::invoke_result_t<Work&>;
  auto signal = std::make_shared<Signal<Result>>(co_await boost::asio::this_coro::executor);
  boost::asio::post(workers, [signal, work = std::move(work)]() mutable { signal->fire(work()); });
  co_return co_await signal->wait(deadline);
}

}  // namespace onesite::certs
