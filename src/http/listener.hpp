#pragma once
// Listening sockets and the accept loop shared by both endpoints.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "http/io_pool.hpp"

namespace onesite::http {

// Opens a listening socket on ":port" (all local addresses): a dual-stack IPv6
// socket where IPv4-mapped addresses work, else IPv4; Multipath TCP when the
// kernel allows it, plain TCP otherwise; SO_REUSEADDR; the system's backlog.
// On failure, `what` says which step failed ("listen tcp :80: bind: ...").
boost::system::error_code openListener(std::string_view addr, boost::asio::ip::tcp::acceptor& acceptor,
                                       std::string& what);

// The backlog: somaxconn, 128 when unreadable or not positive, capped at
// 65535 on kernels before 4.1.
int listenBacklog();

using ConnectionStarter = std::function<void(boost::asio::ip::tcp::socket)>;

// Accepts until a non-transient error, which it returns (with `what` set to
// its text). Each accepted socket is created on the pool's next context and
// handed to `start`.
boost::asio::awaitable<boost::system::error_code> acceptLoop(boost::asio::ip::tcp::acceptor& acceptor, IoPool& pool,
                                                             ConnectionStarter start, std::string& what);

// Sets TCP_NODELAY and keep-alive (15 s idle, 15 s interval, 9 probes).
void tuneAcceptedSocket(int fd);

// "ip:port", with an IPv6 address in brackets and IPv4-mapped addresses as IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

// The lower-case text of a system error ("address already in use").
std::string errorText(const boost::system::error_code& ec);

}  // namespace onesite::http
