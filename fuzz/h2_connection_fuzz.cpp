// A whole HTTP/2 connection fed arbitrary frames after a valid preface and
// SETTINGS: stream states, flow control, header blocks, resets and the end
// of the connection, with handlers that answer small and large, read bodies,
// send a file and fail. Memory errors and hangs are what it looks for; the
// time limits are shortened so that every input ends quickly.
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/h2_connection_impl.hpp"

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

struct FuzzHandler final : Handler {
  int fileFd = -1;

  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override {
    char c = r.path.size() > 1 ? r.path[1] : ' ';
    switch (c) {
      case 'b':
        co_await w.write(std::string(10'000, 'b'));
        co_await w.write("tail");
        break;
      case 't':
        throw std::runtime_error("fuzz failure");
      case 'r': {
        char buf[100];
        for (int i = 0; i < 50; ++i) {
          auto n = co_await r.body->read(buf);
          if (!n || *n == 0) break;
        }
        co_await w.write("read");
        break;
      }
      case 'f':
        w.header().set("Content-Length", "20000");
        co_await w.sendFile(fileFd, 0, 20'000);
        break;
      case 'c':
        w.header().set("Connection", "close");
        co_await w.write("bye");
        break;
      case 'h':
        w.writeHeader(204);
        break;
      default:
        co_await w.write("hello");
        break;
    }
  }
};

int makeFile() {
  int fd = memfd_create("h2fuzz", 0);
  std::string content(20'000, 'f');
  if (fd >= 0 && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return -1;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int fileFd = makeFile();
  std::string input(h2::kClientPreface);
  h2::appendSettings(input, {});
  input.append(reinterpret_cast<const char*>(data), size);

  asio::io_context ctx;
  FuzzTransport t;
  t.input = input;
  FuzzHandler handler;
  handler.fileFd = fileFd;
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
