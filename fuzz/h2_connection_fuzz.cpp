// A whole HTTP/2 connection fed arbitrary frames after a valid preface and
// SETTINGS: stream states, flow control, header blocks, resets and the end
// of the connection, with the handlers of fuzz_handler.hpp (small and large
// answers, bodies read, files sent, failures). Memory errors and hangs are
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

namespace {

using namespace onesite::http;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct FuzzTransport {
  std::string_view input;
  std::size_t pos = 0;
  int quietTurns = 0;
  bool cancelled = false;
  std::size_t written = 0;

  asio::awaitable<std::size_t> readSome(char* into, std::size_t size, error_code& ec) {
    ec = {};
    if (cancelled) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (pos < input.size()) {
      // Other tasks run between reads, as with a real peer.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Uneven slices, so frames straddle reads.
      std::size_t n = std::min({size, input.size() - pos, std::size_t{1} + (pos * 7919) % 4096});
      std::memcpy(into, input.data() + pos, n);
      pos += n;
      co_return n;
    }
    // Let the handlers and the writer run before the peer goes away.
    while (quietTurns < 8 && !cancelled) {
      ++quietTurns;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (cancelled) ec = asio::error::operation_aborted;
    co_return 0;
  }
  asio::awaitable<error_code> waitReadable() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return cancelled ? error_code(asio::error::operation_aborted) : error_code{};
  }
  asio::awaitable<error_code> writeAll(iovec* iov, int count, bool = false) {
    for (int i = 0; i < count; ++i) written += iov[i].iov_len;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return error_code{};
  }
  void cancel() { cancelled = true; }
  void close() {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(h2::kClientPreface);
  h2::appendSettings(input, {});
  input.append(reinterpret_cast<const char*>(data), size);

  asio::io_context ctx;
  FuzzTransport t;
  t.input = input;
  fuzzing::FuzzHandler handler;
  h2detail::Timing timing;
  timing.preface = 50ms;
  timing.firstSettings = 50ms;
  timing.closeDelay = 1ms;
  auto conn = std::make_unique<h2detail::H2Conn<FuzzTransport>>(t, handler, "192.0.2.1:1", nullptr,
                                                                ctx.get_executor(), timing);
  asio::co_spawn(ctx, conn->run(), asio::detached);
  ctx.run();
  return 0;
}
