#pragma once
// How much one connection may do before the other connections of its thread
// get their turn. A transport reads and writes without waiting for as long
// as the kernel lets it, so a client that never runs out of input (or reads
// everything at once) would otherwise keep its thread to itself. Work is
// counted in bytes moved; a request served counts as well.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

namespace onesite::http {

class TurnBudget {
 public:
  static constexpr std::size_t kPerTurn = 64 * 1024;
  // What a request costs beyond its bytes: a turn serves at most 16.
  static constexpr std::size_t kPerRequest = kPerTurn / 16;
  // A file body read and encrypted in user space (TLS) may move this much
  // in one turn, closer to what one sendfile(2) of the plain transport
  // moves. Turns of 64 KiB interleave the bulk sends of every busy
  // connection, and the kernel then costs about a fifth more per byte sent.
  static constexpr std::size_t kPerFileTurn = 4 * kPerTurn;

  void spend(std::size_t n) { used_ += n; }
  bool spent(std::size_t allowance = kPerTurn) const { return used_ >= allowance; }
  // A new turn: the connection has waited for the socket or yielded.
  void renew() { used_ = 0; }
  // Lets every handler that is ready on this thread run first, then starts
  // a new turn. Called as `if (budget.spent()) co_await budget.yield();`, so
  // that a turn not yet spent costs no coroutine.
  boost::asio::awaitable<void> yield() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    renew();
  }

 private:
  std::size_t used_ = 0;
};

}  // namespace onesite::http
