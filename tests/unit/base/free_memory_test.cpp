#include "base/free_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <vector>

namespace onesite {
namespace {

namespace asio = boost::asio;

// A coroutine nesting a few frames of different sizes, each filled, so that
// a frame handed out twice, or freed while cached, shows as a wrong sum or
// under the sanitizers as a double free.
asio::awaitable<int> nested(int depth) {
  char fill[64 * 4];
  std::memset(fill, depth, static_cast<std::size_t>(16 * (depth % 4 + 1)));
  if (depth == 0) co_return fill[0];
  int below = co_await nested(depth - 1);
  co_return below + fill[0];
}

// Handlers, timers and coroutine frames fill Asio's recycled blocks and the
// allocator's per-thread cache; emptying both in the middle (from a handler,
// as a closing connection does) and in a thread without an io_context must
// leave later allocations working.
TEST(GiveBackFreeMemory, CachedBlocksCanBeTakenAgain) {
  giveBackFreeMemory();  // no io_context on this thread

  asio::io_context io(1);
  int sums = 0;
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, nested(i % 12), [&sums, i](std::exception_ptr e, int sum) {
        ASSERT_FALSE(e);
        sums += sum == (i % 12 + 1) * (i % 12) / 2 ? 1 : 1000;
      });
      auto payload = std::make_shared<std::vector<char>>(static_cast<std::size_t>(24 + 16 * (i % 64)), 'x');
      asio::post(io, [payload] { ASSERT_EQ(payload->back(), 'x'); });
    }
  };
  round(200);
  asio::post(io, [&] {
    giveBackFreeMemory();
    round(200);
    asio::post(io, [] { giveBackFreeMemory(); });
  });
  io.run();
  EXPECT_EQ(sums, 400);

  io.restart();
  round(100);
  io.run();
  EXPECT_EQ(sums, 500);
}

}  // namespace
}  // namespace onesite
