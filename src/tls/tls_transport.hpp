#pragma once
// The TLS side of an HTTPS connection: the engine of TlsSession between the
// HTTP layer and the non-blocking socket. It offers the same operations as
// the plain TCP transport, so the HTTP/1.x connection task runs over it
// unchanged: reads decrypt, writes encrypt in records sized by the ramp, and
// closing sends a close_notify first. Like the plain transport, it lets the
// other connections of its thread run once a turn's budget is spent.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "http/connection_socket.hpp"
#include "http/turn_budget.hpp"
#include "tls/tls_session.hpp"

namespace onesite::tls {

class TlsContext;

class TlsTransport {
 public:
  using error_code = boost::system::error_code;

  // `peer` is the client's address as the socket had it when it came.
  TlsTransport(http::ConnectionSocket socket, TlsContext& context, const boost::asio::ip::tcp::endpoint& peer);

  // Runs the server handshake as far as the bytes at hand allow, without a
  // time limit: `waiting` when the client has more to send; call again once
  // the socket is readable. On `failed`, `reason` is what the handshake log
  // line prints.
  enum class HandshakeTurn : std::uint8_t { established, failed, waiting };
  boost::asio::awaitable<HandshakeTurn> handshakeTurn(std::string& reason);
  const http::TlsState& state() const { return session_.state(); }
  // The client's address, as the socket had it when the connection came.
  const boost::asio::ip::tcp::endpoint& peer() const { return remote_; }

  // ---- the transport of the HTTP/1.x connection task
  boost::asio::awaitable<std::size_t> readSome(char* into, std::size_t size, error_code& ec);
  // The same without waiting for the socket: would_block when nothing has arrived.
  boost::asio::awaitable<std::size_t> readAvailable(char* into, std::size_t size, error_code& ec);
  // readAvailable without a coroutine: false, with nothing read, when the
  // read must go through readAvailable (the turn's budget is spent, or
  // output the read produced must wait for the socket).
  bool readNow(char* into, std::size_t size, std::size_t& n, error_code& ec);
  // Bytes the engine holds, so that a read may not need the socket.
  bool hasBufferedInput() const { return session_.hasBufferedInput(); }
  boost::asio::awaitable<error_code> waitReadable();
  // `more`: further bytes follow at once, so these may wait in the engine
  // and leave with them.
  boost::asio::awaitable<error_code> writeAll(iovec* iov, int count, bool more = false);
  // writeAll without a coroutine, as far as the socket takes the records at
  // once: true when every byte went (or the write failed: `ec`), false when
  // the rest, which `iov` and `count` are moved on to, needs writeAll (the
  // socket is full, or the turn's budget is spent). Records are cut exactly
  // as writeAll cuts them.
  bool writeNow(iovec*& iov, int& count, bool more, error_code& ec);
  boost::asio::awaitable<error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
  void shutdownSend();
  void close();
  // Ends every wait on the socket at once (reads and writes return
  // operation_aborted); the connection stays open.
  void cancel();
  // While the connection is idle: buffers that grew large are given back.
  void trimBuffers() {
    if (!flushing_ && !writing_) session_.trimBuffers();
  }
  http::ConnectionSocket& socket() { return socket_; }
  http::TurnBudget& budget() { return budget_; }

  // The end of the connection's task: output still queued by close() (its
  // close_notify) gets at most `limit`, then the socket is closed.
  static constexpr std::chrono::seconds kCloseNotifyTime{5};
  boost::asio::awaitable<void> finish(std::chrono::steady_clock::duration limit = kCloseNotifyTime);

 private:
  boost::asio::awaitable<error_code> receiveSome(bool& ended);
  // One recv(2) into the engine: would_block when nothing has arrived.
  error_code receiveNow(bool& ended);
  boost::asio::awaitable<std::size_t> read(char* into, std::size_t size, error_code& ec, bool wait);
  boost::asio::awaitable<error_code> flush();
  // flush() as far as the socket takes the bytes at once: false when the
  // socket is full and the rest must wait for it; true when all went or the
  // connection failed (`ec`).
  bool flushNow(error_code& ec);
  // Encrypts the vector into records until the output held reaches
  // kFlushAt (full, with `iov` and `count` moved on to what is left) or
  // every byte is taken (all, count 0).
  enum class Sealed : std::uint8_t { all, full, failed };
  Sealed seal(iovec*& iov, int& count);
  bool trySendNow();
  bool mayNotify() const { return !writing_ && !flushing_ && !writeError_; }
  std::string ioErrorText(const char* op, const error_code& ec) const;
  void closeSocket();

  http::ConnectionSocket socket_;
  TlsContext& context_;
  TlsSession session_;
  boost::asio::ip::tcp::endpoint remote_;
  http::TurnBudget budget_;
  bool writing_ = false;
  bool flushing_ = false;
  bool closing_ = false;
  bool closeNotifyQueued_ = false;
  // The handshake's last flight (a TLS 1.3 ticket) is held back while the
  // client's first request is being read, to leave with the response.
  bool tailHeld_ = false;
  error_code writeError_;
  // Wakes a writer that found another flush under way (reads may send too:
  // a KeyUpdate answer, a refusing alert).
  // On the connection's own executor, like the socket: smaller than a
  // steady_timer, which every connection carries.
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      flushDone_;
};

}  // namespace onesite::tls
