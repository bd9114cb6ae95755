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
#include "support/memory_transport.hpp"

namespace {

using namespace onesite::http;
namespace asio = boost::asio;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MemoryTransport t;
  t.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  t.keepOutput = false;
  // Other tasks run between reads, as with a real peer.
  t.yieldBeforeRead = [](std::size_t pos) { return pos % 3 == 0; };
  if (const unsigned slicing = data[0] & 7) {
    t.slice = [slicing](std::size_t pos) -> std::size_t { return 1 + (pos * 7919 + slicing) % (64u << slicing); };
    // At some slice boundaries the peer has sent nothing more yet, so the
    // connection parks and waits.
    t.emptyAt = [](std::size_t pos) { return pos % 5 == 1; };
  }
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
