#pragma once
// What the connection shells require of the byte stream under them: the TCP
// socket (TcpTransport), the TLS stream of the HTTPS endpoint, or an
// in-memory stream in tests and fuzz targets.
#include <sys/uio.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace onesite::http {

// Both shells: reads that wait for at least one byte (0 at the peer's end),
// a wait for input that holds no buffer, writes of whole vectors (`more`
// hints that further bytes follow at once), a close, and a moment to give
// back buffers while the connection is idle.
template <class T>
concept Transport = requires(T& t, char* into, std::size_t size, boost::system::error_code& ec, iovec* iov,
                             int count) {
  { t.readSome(into, size, ec) } -> std::same_as<boost::asio::awaitable<std::size_t>>;
  { t.waitReadable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
  { t.writeAll(iov, count) } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
  { t.writeAll(iov, count, true) } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
  t.close();
  t.trimBuffers();
};

// HTTP/1.x also reads without waiting (would_block when nothing is there),
// asks whether input is held above the socket, sends file ranges and closes
// its sending side first when it ends a connection with a request unread.
template <class T>
concept H1Transport = Transport<T> && requires(T& t, const T& ct, char* into, std::size_t size,
                                               boost::system::error_code& ec, int fd, std::uint64_t n) {
  { t.readAvailable(into, size, ec) } -> std::same_as<boost::asio::awaitable<std::size_t>>;
  { ct.hasBufferedInput() } -> std::convertible_to<bool>;
  { t.sendFile(fd, n, n) } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
  t.shutdownSend();
};

// HTTP/2 stops its reader and writer by cancelling what waits on the transport.
template <class T>
concept H2Transport = Transport<T> && requires(T& t) { t.cancel(); };

}  // namespace onesite::http
