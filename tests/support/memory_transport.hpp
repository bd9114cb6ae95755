#pragma once
// An in-memory transport for both connection shells, used by the unit tests
// and the fuzz targets: the client's bytes come from `input`, the server's
// go to `output`. How the input is sliced into reads, where the client
// pauses, what happens once the input is used up, and how writes fail are
// set per test.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/transport.hpp"

namespace onesite::http {

class MemoryTransport {
 public:
  using error_code = boost::system::error_code;
  template <class R>
  using awaitable = boost::asio::awaitable<R>;

  // ---- The client's side
  std::string input;
  std::size_t pos = 0;
  // The most one read hands out at `pos`; without it, all that is asked for.
  std::function<std::size_t(std::size_t pos)> slice;
  // Whether other tasks get a turn before a read at `pos`, as with a real peer.
  std::function<bool(std::size_t pos)> yieldBeforeRead;
  // Input positions where the client pauses: once a read reaches one,
  // readAvailable finds nothing (would_block) until the connection waits
  // for the socket or reads with waiting.
  std::vector<std::size_t> pauses;
  // Positions where readAvailable finds nothing once (would_block), as a
  // socket does when the peer has not sent the next bytes yet.
  std::function<bool(std::size_t pos)> emptyAt;
  // Awaited when a read finds the input used up, before it reports the end
  // (the client staying quiet for a while, or the transport failing).
  std::function<awaitable<void>()> atEnd;
  bool yieldOnWait = false;  // waitReadable lets other tasks run first

  // ---- The server's side
  std::string output;
  bool keepOutput = true;  // else only `written` counts the bytes
  std::size_t written = 0;
  // Writes fail (connection reset) once this many bytes have been written.
  std::size_t writeBudget = std::numeric_limits<std::size_t>::max();
  std::string throwOnWriteOf;     // a write with these bytes in it throws
  std::function<void()> onWrite;  // after each write
  bool yieldAfterWrite = false;   // each write lets other tasks run

  // ---- What the connection did
  int writeCalls = 0;
  int waits = 0;
  bool paused = false;
  bool shut = false;
  bool closed = false;
  bool cancelled = false;
  std::function<void()> onCancel;

  awaitable<std::size_t> readSome(char* into, std::size_t size, error_code& ec) {
    ec = {};
    paused = false;
    if (cancelled) {
      ec = boost::asio::error::operation_aborted;
      co_return 0;
    }
    if (closed) {
      ec = boost::asio::error::bad_descriptor;
      co_return 0;
    }
    if (pos < input.size()) {
      if (yieldBeforeRead && yieldBeforeRead(pos)) co_await yield();
      co_return take(into, size);
    }
    if (atEnd) co_await atEnd();
    if (cancelled) ec = boost::asio::error::operation_aborted;
    co_return 0;  // the client closed its side
  }

  awaitable<std::size_t> readAvailable(char* into, std::size_t size, error_code& ec) {
    ec = {};
    if (paused || (!closed && pos < input.size() && emptyAt && !emptied && emptyAt(pos))) {
      emptied = true;
      ec = boost::asio::error::would_block;
      co_return 0;
    }
    emptied = false;
    co_return co_await readSome(into, size, ec);
  }

  bool hasBufferedInput() const { return false; }

  awaitable<error_code> waitReadable() {
    ++waits;
    paused = false;
    if (yieldOnWait) co_await yield();
    if (cancelled) co_return boost::asio::error::operation_aborted;
    if (closed) co_return boost::asio::error::bad_descriptor;
    co_return error_code{};
  }

  awaitable<error_code> writeAll(iovec* iov, int count, bool = false) {
    ++writeCalls;
    std::size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    if (!throwOnWriteOf.empty()) {
      std::string bytes;
      for (int i = 0; i < count; ++i) bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
      if (bytes.find(throwOnWriteOf) != std::string::npos) throw std::runtime_error("write failed");
    }
    if (error_code ec = admit(n)) co_return ec;
    if (keepOutput)
      for (int i = 0; i < count; ++i) output.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    if (onWrite) onWrite();
    if (yieldAfterWrite) co_await yield();
    co_return error_code{};
  }

  // Reads the range from the file as the kernel would send it: eof when the
  // file ends early.
  awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    ++writeCalls;
    std::string buf(static_cast<std::size_t>(length), '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (error_code ec = admit(got)) co_return ec;
    if (keepOutput) output.append(buf.data(), got);
    co_return got == length ? error_code{} : error_code(boost::asio::error::eof);
  }

  void shutdownSend() { shut = true; }
  void close() { closed = true; }
  void cancel() {
    cancelled = true;
    if (onCancel) onCancel();
  }
  void trimBuffers() {}

 private:
  static awaitable<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  bool emptied = false;  // readAvailable found nothing at this position

  std::size_t take(char* into, std::size_t size) {
    std::size_t end = input.size();
    for (std::size_t p : pauses)
      if (p > pos) end = std::min(end, p);
    std::size_t n = std::min(size, end - pos);
    if (slice) n = std::min(n, slice(pos));
    std::memcpy(into, input.data() + pos, n);
    pos += n;
    if (n > 0 && std::find(pauses.begin(), pauses.end(), pos) != pauses.end()) paused = true;
    return n;
  }

  error_code admit(std::size_t n) {
    if (closed || shut) return boost::asio::error::broken_pipe;
    if (written + n > writeBudget) {
      written = writeBudget;
      return boost::asio::error::connection_reset;
    }
    written += n;
    return {};
  }
};

static_assert(H1Transport<MemoryTransport> && H2Transport<MemoryTransport>);

}  // namespace onesite::http
