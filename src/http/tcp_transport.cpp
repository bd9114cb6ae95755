/*
 * Moves a connection's bytes by trying the non-blocking socket first and suspending only when the
 * kernel has nothing to give or no room to take. Both directions charge one shared budget, and a
 * finished wait renews it, since other connections could run meanwhile. The calls without a
 * coroutine leave an unfinished job in a state from which the awaitable ones can carry on.
 */
#include "http/tcp_transport.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>


namespace onesite::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
error_code errnoCode(int e) { return error_code(e, boost::system::system_category()); }
}  // namespace

TcpTransport::TcpTransport(ConnectionSocket socket) : socket_(std::move(socket)) {
  prepareForReads(socket_);
}

ssize_t TcpTransport::receive(char* into, std::size_t size) {
  ssize_t n = receiveInput(socket_, into, size);
  // Only a positive count is charged: -1 cast to std::size_t would wreck the sum.
  if (n > 0) budget_.spend(static_cast<std::size_t>(n));
  return n;
}

asio::awaitable<std::size_t> TcpTransport::readSome(char* into, std::size_t size, error_code& ec) {
  if (budget_.spent()) co_await budget_.yield();
  for (;;) {
    ssize_t n = receive(into, size);
    if (n >= 0) {
      ec = {};
      co_return static_cast<std::size_t>(n);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = errnoCode(errno);
      co_return 0;
    }
    error_code wait;
    co_await asyncWaitInput(socket_, asio::redirect_error(asio::use_awaitable, wait));
    budget_.renew();
    if (wait) {
      ec = wait;
      co_return 0;
    }
  }
}

bool TcpTransport::readNow(char* into, std::size_t size, std::size_t& n, error_code& ec) {
  if (budget_.spent()) return false;
  const ssize_t got = receive(into, size);
  ec = got >= 0 ? error_code{} : errnoCode(errno);
  n = got > 0 ? static_cast<std::size_t>(got) : 0;
  return true;
}

asio::awaitable<std::size_t> TcpTransport::readAvailable(char* into, std::size_t size, error_code& ec) {
  if (budget_.spent()) co_await budget_.yield();
  std::size_t n = 0;
  // The result can be dropped: the budget is unspent here, so readNow does read and sets ec. A
  // refusal would leave n at 0 and ec untouched, which looks like the peer's end.
  readNow(into, size, n, ec);
  co_return n;
}

// Input that came before the wait is reported too (park.hpp).
asio::awaitable<error_code> TcpTransport::waitReadable() {
  error_code ec;
  co_await asyncWaitInput(socket_, asio::redirect_error(asio::use_awaitable, ec));
  budget_.renew();
  co_return ec;
}

asio::awaitable<error_code> TcpTransport::waitWritable() {
  error_code ec;
  co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  budget_.renew();
  co_return ec;
}

// sendmsg until every byte went (true), or the socket is full (false).
bool TcpTransport::sendAll(iovec*& iov, int& count, bool more, error_code& ec) {
  ec = {};
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec = errnoCode(errno);
      return true;
    }
    auto left = static_cast<std::size_t>(n);
    budget_.spend(left);
    // Skips the entries that went out whole. With entries of 100 and 50 bytes and 120 sent, the
    // first is passed, left becomes 20, and the second shrinks to its last 30 bytes. The >= also
    // passes empty entries, which would otherwise keep the outer loop running.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool TcpTransport::writeNow(iovec*& iov, int& count, bool more, error_code& ec) {
  return !budget_.spent() && sendAll(iov, count, more, ec);
}

asio::awaitable<error_code> TcpTransport::writeAll(iovec* iov, int count, bool more) {
  if (budget_.spent()) co_await budget_.yield();
  error_code ec;
  // sendAll moves iov and count past what was sent, so each retry resumes at the first unsent
  // byte.
  while (!sendAll(iov, count, more, ec))
    if (error_code wait = co_await waitWritable()) co_return wait;
  co_return ec;
}

asio::awaitable<error_code> TcpTransport::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  // sendfile advances this copy itself, so a retry needs no arithmetic, and the descriptor's own
  // file position stays put.
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    // Checked on each round, because a single sendfile may move far more than a turn's allowance.
    if (budget_.spent()) co_await budget_.yield();
    std::size_t want = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errnoCode(errno);
      if (error_code wait = co_await waitWritable()) co_return wait;
      continue;
    }
    if (n == 0) co_return asio::error::eof;  // the file shrank
    budget_.spend(static_cast<std::size_t>(n));
    length -= static_cast<std::uint64_t>(n);
  }
  co_return error_code{};
}

void TcpTransport::shutdownSend() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpTransport::close() {
  // The overload with an error code does not throw, which matters to a caller that closes while
  // handling an exception.
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace onesite::http
