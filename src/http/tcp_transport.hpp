#pragma once
// The plain TCP side of a connection. Reads and writes go straight to the
// non-blocking socket and only wait on the reactor when the kernel says
// EAGAIN, which saves a round through the event loop per request. Once a
// turn's budget is spent, the next operation first lets the other
// connections of the thread run.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

#include "http/connection_socket.hpp"
#include "http/turn_budget.hpp"

namespace onesite::http {

class TcpTransport {
 public:
  explicit TcpTransport(ConnectionSocket socket);

  // Reads what is available (waiting for at least one byte). 0 means the peer
  // closed its side.
  boost::asio::awaitable<std::size_t> readSome(char* into, std::size_t size, boost::system::error_code& ec);
  // The same without waiting: would_block when nothing has arrived.
  boost::asio::awaitable<std::size_t> readAvailable(char* into, std::size_t size, boost::system::error_code& ec);
  // readAvailable without a coroutine: false, with nothing read, when the
  // turn's budget is spent and the read must go through readAvailable, which
  // lets the thread's other connections run first.
  bool readNow(char* into, std::size_t size, std::size_t& n, boost::system::error_code& ec);
  // Nothing is ever held between the socket and the reader.
  bool hasBufferedInput() const { return false; }
  // Waits until the socket has something to read (or is closed), without a buffer.
  boost::asio::awaitable<boost::system::error_code> waitReadable();
  // Writes every byte of the vector. `more` hints that further bytes follow at once.
  boost::asio::awaitable<boost::system::error_code> writeAll(iovec* iov, int count, bool more = false);
  // writeAll without a coroutine, as far as the socket takes the bytes at
  // once: true when every byte went (or the write failed: `ec`), false when
  // the rest, which `iov` and `count` are moved on to, needs writeAll (the
  // socket is full, or the turn's budget is spent).
  bool writeNow(iovec*& iov, int& count, bool more, boost::system::error_code& ec);
  // Sends length bytes of fd from offset with sendfile(2); fails with
  // eof when the file ends early.
  boost::asio::awaitable<boost::system::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

  // Nothing is held above the socket to give back.
  void trimBuffers() {}
  void shutdownSend();
  void close();
  int nativeHandle() { return socket_.native_handle(); }
  ConnectionSocket& socket() { return socket_; }
  TurnBudget& budget() { return budget_; }

 private:
  boost::asio::awaitable<boost::system::error_code> waitWritable();
  bool sendAll(iovec*& iov, int& count, bool more, boost::system::error_code& ec);
  // One recv(2): bytes, 0 at the end, or -1 with errno.
  ssize_t receive(char* into, std::size_t size);

  ConnectionSocket socket_;
  TurnBudget budget_;
};

}  // namespace onesite::http
