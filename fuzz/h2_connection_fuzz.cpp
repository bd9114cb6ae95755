// A whole HTTP/2 connection fed arbitrary frames after a valid preface and
// SETTINGS: stream states, flow control, header blocks, resets and the end
// of the connection, with the handlers of fuzz_handler.hpp (small and large
// answers, bodies read, files sent, failures), parking and resuming whenever
// the connection goes quiet. Memory errors and hangs are
// what it looks for; the time limits are shortened so that every input ends
// quickly.
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/h2_connection_impl.hpp"
#include "fuzz_handler.hpp"
#include "support/memory_transport.hpp"

namespace {

using namespace onesite::http;
using namespace std::chrono_literals;
namespace asio = boost::asio;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(h2::kClientPreface);
  h2::appendSettings(input, {});
  input.append(reinterpret_cast<const char*>(data), size);

  asio::io_context ctx;
  MemoryTransport t;
  t.input = std::move(input);
  t.keepOutput = false;
  t.yieldBeforeRead = [](std::size_t) { return true; };
  // Uneven slices, so frames straddle reads.
  t.slice = [](std::size_t pos) -> std::size_t { return 1 + (pos * 7919) % 4096; };
  // Let the handlers and the writer run before the peer goes away.
  int quietTurns = 0;
  t.atEnd = [&quietTurns, &t]() -> asio::awaitable<void> {
    while (quietTurns < 8 && !t.cancelled) {
      ++quietTurns;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  t.yieldOnWait = true;
  t.yieldAfterWrite = true;
  fuzzing::FuzzHandler handler;
  h2detail::Timing timing;
  timing.preface = 50ms;
  timing.firstSettings = 50ms;
  timing.closeDelay = 1ms;
  // The connection parks whenever it goes quiet and is taken up again by a
  // new shell at once, so that every state it can park in is resumed.
  timing.parkAtOnce = true;
  h2::ParkedSession parked;
  auto serve = [&]() -> asio::awaitable<void> {
    for (;;) {
      h2detail::H2Conn<MemoryTransport> conn(t, handler, "192.0.2.1:1", nullptr, ctx.get_executor(), parked, timing);
      if (co_await conn.run() != H2Turn::waiting) co_return;
    }
  };
  asio::co_spawn(ctx, serve(), asio::detached);
  ctx.run();
  return 0;
}
