#include "tls/tls_transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/net_text.hpp"
#include "tls/tls_context.hpp"

namespace onesite::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Encrypted output is sent once this much has gathered, so a large write
// neither waits for the whole body nor goes out one record per system call.
constexpr std::size_t kFlushAt = 64 * 1024;

error_code errnoCode(int e) { return error_code(e, boost::system::system_category()); }

// Holds a flag true for the life of a scope, through suspensions and on every way out. The
// destructor clears the flag without restoring an earlier value, so two overlapping holders of one
// flag would release it too early; flush waits for its flag to be clear before taking it.
struct Busy {
  bool& flag;
  explicit Busy(bool& f) : flag(f) { flag = true; }
  ~Busy() { flag = false; }
};

}  // namespace

TlsTransport::TlsTransport(http::ConnectionSocket socket, TlsContext& context, const asio::ip::tcp::endpoint& peer)
    : socket_(std::move(socket)), context_(context), session_(context), remote_(peer),
      flushDone_(socket_.get_executor()) {
  http::prepareForReads(socket_);
  flushDone_.expires_at(asio::steady_timer::time_point::max());
}

std::string TlsTransport::ioErrorText(const char* op, const error_code& ec) const {
  // The local address is asked for only here: no connection that goes well
  // pays for it.
  error_code ignored;
  return std::string(op) + " tcp " + formatRemote(socket_.local_endpoint(ignored)) + "->" + formatRemote(remote_) +
         ": " + op + ": " + errorText(ec);
}

void TlsTransport::closeSocket() {
  error_code ignored;
  socket_.close(ignored);
}

// ---- the handshake ---------------------------------------------------------

asio::awaitable<TlsTransport::HandshakeTurn> TlsTransport::handshakeTurn(std::string& reason) {
  if (!session_.valid()) {
    reason = "tls: out of memory";
    co_return HandshakeTurn::failed;
  }
  for (;;) {
    if (budget_.spent()) co_await budget_.yield();
    TlsSession::Step step = session_.advance();
    // A client that sent its first request right behind its last handshake
    // message gets the server's last flight together with the response:
    // one send instead of two. Any wait for the client sends it first.
    if (step == TlsSession::Step::established && session_.hasBufferedInput()) {
      tailHeld_ = true;
      co_return HandshakeTurn::established;
    }
    error_code sent = co_await flush();
    switch (step) {
      case TlsSession::Step::established:
        co_return HandshakeTurn::established;
      case TlsSession::Step::failed:
        reason = session_.failureReason();
        co_return HandshakeTurn::failed;
      case TlsSession::Step::needCertificate: {
        if (sent) break;
        // Named before it is awaited: GCC 12 destroys a by-value argument
        // built inside a co_await expression twice.
        certs::HelloInfo request = session_.certificateRequest();
        auto asking = context_.certManager().certForHandshake(std::move(request));
        certs::CertResult result = co_await std::move(asking);
        session_.provideCertificate(std::move(result));
        continue;
      }
      case TlsSession::Step::needInput: {
        if (sent) break;
        bool ended = false;
        error_code ec = receiveNow(ended);
        if (ec == asio::error::would_block) co_return HandshakeTurn::waiting;
        if (ec) session_.receiveError(ioErrorText("read", ec));
        else if (ended) session_.receiveEnd();
        continue;
      }
    }
    reason = ioErrorText("write", sent);
    co_return HandshakeTurn::failed;
  }
}

// ---- socket I/O -----------------------------------------------------------

error_code TlsTransport::receiveNow(bool& ended) {
  // The bytes go into the engine before anything else runs on this thread,
  // so one buffer per thread serves every connection.
  thread_local std::array<std::uint8_t, 32 * 1024> buffer;
  ssize_t n = http::receiveInput(socket_, buffer.data(), buffer.size());
  if (n > 0) {
    budget_.spend(static_cast<std::size_t>(n));
    session_.receive(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    return {};
  }
  if (n == 0) {
    ended = true;
    return {};
  }
  return errnoCode(errno);
}

asio::awaitable<error_code> TlsTransport::receiveSome(bool& ended) {
  for (;;) {
    error_code ec = receiveNow(ended);
    if (ec != asio::error::would_block) co_return ec;
    error_code wait;
    co_await http::asyncWaitInput(socket_, asio::redirect_error(asio::use_awaitable, wait));
    budget_.renew();
    if (wait) co_return wait;
  }
}

// Sends until nothing is pending, including output queued by others meanwhile. False has two
// meanings that callers tell apart by writeError_: set, the connection is broken; clear, the
// socket is full and worth waiting for.
bool TlsTransport::trySendNow() {
  for (;;) {
    std::span<const std::uint8_t> out = session_.pendingOutput();
    if (out.empty()) return true;
    ssize_t n = ::send(socket_.native_handle(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      budget_.spend(static_cast<std::size_t>(n));
      session_.consumeOutput(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) writeError_ = errnoCode(errno);
    return false;
  }
}

asio::awaitable<error_code> TlsTransport::flush() {
  while (flushing_) {
    error_code ignored;
    co_await flushDone_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (writeError_) co_return writeError_;
  tailHeld_ = false;
  Busy busy(flushing_);
  error_code result;
  while (!trySendNow()) {
    if (writeError_) {
      result = writeError_;
      break;
    }
    error_code wait;
    co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, wait));
    budget_.renew();
    if (wait) {
      result = writeError_ = wait;
      break;
    }
  }
  flushDone_.expires_at(asio::steady_timer::time_point::max());  // wakes every waiter
  co_return result;
}

// ---- the transport of the HTTP/1.x task ------------------------------------

asio::awaitable<std::size_t> TlsTransport::readSome(char* into, std::size_t size, error_code& ec) {
  return read(into, size, ec, true);
}

asio::awaitable<std::size_t> TlsTransport::readAvailable(char* into, std::size_t size, error_code& ec) {
  return read(into, size, ec, false);
}

asio::awaitable<std::size_t> TlsTransport::read(char* into, std::size_t size, error_code& ec, bool wait) {
  ec = {};
  if (closing_) {
    ec = asio::error::bad_descriptor;
    co_return 0;
  }
  if (budget_.spent()) co_await budget_.yield();
  for (;;) {
    std::size_t got = 0;
    TlsSession::ReadStatus status = session_.read(into, size, got);
    // Reading may have produced output: a KeyUpdate of our own, or the
    // alert that refuses a renegotiation.
    if (!flushing_ && !session_.pendingOutput().empty() && !(tailHeld_ && status == TlsSession::ReadStatus::data))
      co_await flush();
    switch (status) {
      case TlsSession::ReadStatus::data:
        co_return got;
      case TlsSession::ReadStatus::closed:
        co_return 0;
      case TlsSession::ReadStatus::failed:
        ec = asio::error::connection_aborted;
        co_return 0;
      case TlsSession::ReadStatus::needInput:
        break;
    }
    bool ended = false;
    error_code e;
    if (wait) e = co_await receiveSome(ended);
    else e = receiveNow(ended);
    if (e) {
      ec = e;
      co_return 0;
    }
    if (ended) co_return 0;
  }
}

// read(wait = false) without its coroutine. Output the read produced goes
// out at once as far as the socket takes it; when the socket is full, a read
// that gave no data is left to readAvailable, which waits for the socket and
// then finds the engine as it was left (it answers the same again). Data is
// returned at once: what did not fit goes out with the response before the
// connection waits for anything.
bool TlsTransport::readNow(char* into, std::size_t size, std::size_t& n, error_code& ec) {
  if (closing_ || flushing_ || budget_.spent()) return false;
  n = 0;
  ec = {};
  for (;;) {
    std::size_t got = 0;
    const TlsSession::ReadStatus status = session_.read(into, size, got);
    if (!session_.pendingOutput().empty() && !(tailHeld_ && status == TlsSession::ReadStatus::data)) {
      error_code ignored;
      if (!flushNow(ignored) && status != TlsSession::ReadStatus::data) return false;
    }
    switch (status) {
      case TlsSession::ReadStatus::data:
        n = got;
        return true;
      case TlsSession::ReadStatus::closed:
        return true;
      case TlsSession::ReadStatus::failed:
        ec = asio::error::connection_aborted;
        return true;
      case TlsSession::ReadStatus::needInput:
        break;
    }
    bool ended = false;
    ec = receiveNow(ended);
    if (ec || ended) return true;
  }
}

asio::awaitable<error_code> TlsTransport::waitReadable() {
  // Input already on the socket is reported by the wait itself (park.hpp).
  if (session_.hasBufferedInput()) co_return error_code{};
  if (tailHeld_ && !flushing_) {
    if (error_code sent = co_await flush()) co_return sent;
  }
  error_code ec;
  co_await http::asyncWaitInput(socket_, asio::redirect_error(asio::use_awaitable, ec));
  budget_.renew();
  co_return ec;
}

// A record made of several pieces is gathered first; nothing runs on this
// thread while it holds bytes, so one buffer per thread serves every
// connection. A record that lies within one piece (a whole one, or the end of
// the last) is encrypted from where it is. A return for `full` comes right
// after a record, never with bytes gathered.
TlsTransport::Sealed TlsTransport::seal(iovec*& iov, int& count) {
  thread_local std::array<char, RecordRamp::kMaxPayload> staging;
  std::size_t staged = 0;
  std::size_t limit = 0;
  int last = count - 1;
  while (last >= 0 && iov[last].iov_len == 0) --last;
  for (int i = 0; i <= last; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    std::size_t left = iov[i].iov_len;
    while (left > 0) {
      if (staged == 0) limit = session_.nextRecordLimit();
      bool ok;
      if (staged == 0 && (left >= limit || i == last)) {
        std::size_t take = std::min(left, limit);
        ok = session_.writeRecord(p, take);
        p += take;
        left -= take;
      } else {
        std::size_t take = std::min(limit - staged, left);
        std::memcpy(staging.data() + staged, p, take);
        staged += take;
        p += take;
        left -= take;
        if (staged < limit) continue;
        ok = session_.writeRecord(staging.data(), staged);
        staged = 0;
      }
      if (!ok) return Sealed::failed;
      if (session_.pendingOutput().size() >= kFlushAt) {
        const int done = left == 0 ? i + 1 : i;
        if (left > 0) {
          iov[i].iov_base = const_cast<char*>(p);
          iov[i].iov_len = left;
        }
        iov += done;
        count -= done;
        return Sealed::full;
      }
    }
  }
  if (staged > 0 && !session_.writeRecord(staging.data(), staged)) return Sealed::failed;
  iov += count;
  count = 0;
  return Sealed::all;
}

bool TlsTransport::flushNow(error_code& ec) {
  ec = writeError_;
  if (ec) return true;
  tailHeld_ = false;
  if (trySendNow()) return true;
  ec = writeError_;
  return static_cast<bool>(ec);
}

asio::awaitable<error_code> TlsTransport::writeAll(iovec* iov, int count, bool more) {
  if (writeError_) co_return writeError_;
  if (closing_) co_return asio::error::broken_pipe;
  if (budget_.spent()) co_await budget_.yield();
  Busy busy(writing_);
  for (;;) {
    const Sealed sealed = seal(iov, count);
    if (sealed == Sealed::failed) co_return asio::error::broken_pipe;
    if (sealed == Sealed::all) break;
    if (error_code ec = co_await flush()) co_return ec;
  }
  if (more) co_return error_code{};
  co_return co_await flush();
}

// Nothing waits here, so no other operation of the connection can be under
// way (writing_, flushing_) and none needs waking.
bool TlsTransport::writeNow(iovec*& iov, int& count, bool more, error_code& ec) {
  ec = {};
  if (writeError_ || closing_ || writing_ || flushing_ || budget_.spent()) return false;
  for (;;) {
    const Sealed sealed = seal(iov, count);
    if (sealed == Sealed::failed) {
      ec = asio::error::broken_pipe;
      return true;
    }
    if (sealed == Sealed::all) break;
    if (!flushNow(ec)) return false;
    if (ec) return true;
  }
  if (more) return true;
  return flushNow(ec);
}

asio::awaitable<error_code> TlsTransport::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (writeError_) co_return writeError_;
  if (closing_) co_return asio::error::broken_pipe;
  Busy busy(writing_);
  thread_local std::array<char, RecordRamp::kMaxPayload> chunk;
  while (length > 0) {
    if (budget_.spent(http::TurnBudget::kPerFileTurn)) co_await budget_.yield();
    std::size_t want = std::min<std::uint64_t>(session_.nextRecordLimit(), length);
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (n <= 0) {
      co_await flush();
      co_return asio::error::eof;  // the file shrank
    }
    if (!session_.writeRecord(chunk.data(), static_cast<std::size_t>(n))) co_return asio::error::broken_pipe;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
    if (session_.pendingOutput().size() >= kFlushAt) {
      if (error_code ec = co_await flush()) co_return ec;
    }
  }
  co_return co_await flush();
}

// ---- closing ---------------------------------------------------------------

void TlsTransport::shutdownSend() {
  if (closing_) return;
  if (mayNotify() && !closeNotifyQueued_) closeNotifyQueued_ = session_.queueCloseNotify();
  // The sending side is shut only once all pending output, the close_notify included, has been
  // handed to the socket; nothing can be sent afterwards.
  if (!flushing_ && trySendNow()) {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

// A flush waiting for the socket ends with an error that it keeps in writeError_, so writes after
// a cancel can fail although the socket is still open.
void TlsTransport::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
  flushDone_.cancel();
}

void TlsTransport::close() {
  if (closing_) return;
  closing_ = true;
  // While another write is under way the close_notify is skipped: it would
  // have to wait behind that write.
  if (!mayNotify()) {
    closeSocket();
    return;
  }
  if (!closeNotifyQueued_) closeNotifyQueued_ = session_.queueCloseNotify();
  // If the socket is full it stays open with the remaining output, and finish has to complete the
  // closing.
  if (trySendNow() || writeError_) closeSocket();
}

asio::awaitable<void> TlsTransport::finish(std::chrono::steady_clock::duration limit) {
  if (!closing_) close();
  if (!socket_.is_open()) co_return;
  if (!flushing_ && !writeError_ && !session_.pendingOutput().empty()) {
    // The deadline's handler can still run after this coroutine has ended:
    // it may already be queued when the flush finishes, and then cancelling
    // the timer no longer stops it. It reaches the transport only through
    // `watch`, which is cleared on every way out of this block.
    auto watch = std::make_shared<TlsTransport*>(this);
    struct Unwatch {
      TlsTransport*& self;
      ~Unwatch() { self = nullptr; }
    } unwatch{*watch};
    asio::steady_timer deadline(socket_.get_executor());
    deadline.expires_after(limit);
    deadline.async_wait([watch](const error_code& ec) {
      if (ec || *watch == nullptr) return;
      error_code ignored;
      (*watch)->socket_.cancel(ignored);
    });
    // The result doesn't matter: sent, failed or cut off by the deadline, the socket is closed
    // next.
    co_await flush();
    deadline.cancel();
  }
  closeSocket();
}

}  // namespace onesite::tls
