#pragma once
// The plain TCP side of a connection. Reads and writes go straight to the
// non-blocking socket and only wait on the reactor when the kernel says
// EAGAIN, which saves a round through the event loop per request.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

namespace onesite::http {

class TcpTransport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket);

  // Reads what is available (waiting for at least one byte). 0 means the peer
  // closed its side.
  boost::asio::awaitable<std::size_t> readSome(char* into, std::size_t size, boost::system::error_code& ec);
  // Waits until the socket has something to read (or is closed), without a buffer.
  boost::asio::awaitable<boost::system::error_code> waitReadable();
  // Writes every byte of the vector. `more` hints that further bytes follow at once.
  boost::asio::awaitable<boost::system::error_code> writeAll(iovec* iov, int count, bool more = false);
  // Sends length bytes of fd from offset with sendfile(2); fails with
  // eof when the file ends early.
  boost::asio::awaitable<boost::system::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

  void shutdownSend();
  void close();
  int nativeHandle() { return socket_.native_handle(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::awaitable<boost::system::error_code> waitWritable();

  boost::asio::ip::tcp::socket socket_;
};

}  // namespace onesite::http
