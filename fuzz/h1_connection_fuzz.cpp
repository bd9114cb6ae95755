// A whole HTTP/1.x connection fed the input as the client's bytes:
// pipelined requests, bodies by length and chunked, Expect, the drains of
// unread bodies and every way of closing, with handlers that answer small
// and large, read the body partly or whole, send a file, get their lengths
// wrong, set odd fields and statuses, and fail. Memory errors and hangs are
// what it looks for.
//
// Input: byte 0 sets the transport: its low three bits vary how the bytes
// are sliced into reads; with bit 7 set, writes fail once (bits 3 to 6)
// times 256 bytes have been written. The rest is what the client sends.
// The handler (fuzz_handler.hpp) is chosen by the first character of the
// path after "/".
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/h1_connection_impl.hpp"
#include "fuzz_handler.hpp"

namespace {

using namespace onesite::http;
namespace asio = boost::asio;

using fuzzing::kFileSize;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct FuzzTransport {
  std::string_view input;
  std::size_t pos = 0;
  unsigned slicing = 0;
  std::size_t writeBudget = SIZE_MAX;
  std::size_t written = 0;
  bool shut = false;
  bool closed = false;

  asio::awaitable<std::size_t> readSome(char* into, std::size_t size, error_code& ec) {
    ec = {};
    if (closed) {
      ec = asio::error::bad_descriptor;
      co_return 0;
    }
    if (pos == input.size()) co_return 0;  // the client closed its side
    // Other tasks run between reads, as with a real peer.
    if (pos % 3 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::size_t slice = slicing == 0 ? input.size() : std::size_t{1} + (pos * 7919 + slicing) % (64u << slicing);
    std::size_t n = std::min({size, input.size() - pos, slice});
    std::memcpy(into, input.data() + pos, n);
    pos += n;
    co_return n;
  }
  // A read that finds the socket empty: at some slice boundaries the peer
  // has sent nothing more yet, so the connection parks and waits.
  bool pausedHere = false;
  asio::awaitable<std::size_t> readAvailable(char* into, std::size_t size, error_code& ec) {
    if (!closed && pos < input.size() && slicing != 0 && !pausedHere && pos % 5 == 1) {
      pausedHere = true;
      ec = asio::error::would_block;
      co_return 0;
    }
    pausedHere = false;
    co_return co_await readSome(into, size, ec);
  }
  bool hasBufferedInput() const { return false; }
  asio::awaitable<error_code> waitReadable() {
    co_return closed ? error_code(asio::error::bad_descriptor) : error_code{};
  }
  error_code take(std::size_t n) {
    if (closed || shut) return asio::error::broken_pipe;
    if (written + n > writeBudget) {
      written = writeBudget;
      return asio::error::connection_reset;
    }
    written += n;
    return {};
  }
  asio::awaitable<error_code> writeAll(iovec* iov, int count, bool = false) {
    std::size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    co_return take(n);
  }
  asio::awaitable<error_code> sendFile(int, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t available = offset < kFileSize ? kFileSize - offset : 0;
    if (error_code ec = take(static_cast<std::size_t>(std::min(length, available)))) co_return ec;
    co_return length > available ? error_code(asio::error::eof) : error_code{};
  }
  void shutdownSend() { shut = true; }
  void close() { closed = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzTransport t;
  t.input = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  t.slicing = data[0] & 7;
  if (data[0] & 0x80) t.writeBudget = std::size_t{(data[0] >> 3) & 15u} * 256;
  fuzzing::FuzzHandler handler;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, serveHttp1(t, handler, "192.0.2.1:1", nullptr), asio::detached);
    // Runs until the connection is done. What is left then is only the
    // 500 ms wait of a shut-and-wait close, which is cut short by ending the
    // context: the connection's task is destroyed where it waits.
    while (!ctx.stopped() && ctx.poll() > 0) {
    }
    if (!ctx.stopped()) check(t.shut);
  }
  return 0;
}
