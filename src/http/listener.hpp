#pragma once
// Listening sockets and the accept loop shared by both endpoints.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "http/connection_socket.hpp"
#include "http/io_pool.hpp"

namespace onesite::http {

// Opens a listening socket on ":port" (all local addresses): a dual-stack IPv6
// socket where IPv4-mapped addresses work, else IPv4; Multipath TCP when the
// kernel allows it, plain TCP otherwise; SO_REUSEADDR; the system's backlog.
// A failure's text says which step failed ("listen tcp :80: bind: ...").
Result<> openListener(std::string_view addr, boost::asio::ip::tcp::acceptor& acceptor);

// The backlog: somaxconn, 128 when unreadable or not positive, capped at
// 65535 on kernels before 4.1.
int listenBacklog();

// Called on the thread of the context the socket belongs to.
using ConnectionStarter = std::function<void(ConnectionSocket)>;

// Serves an endpoint: opens its listening socket and runs an accept loop on
// every context of the pool, all waiting on that one socket. A connection is
// accepted by whichever thread gets to it first (an idle one at once, a busy
// one once its current turn is done) and handed to `start` there, on the
// thread it lives on, with no hand-over between threads. Returns the failure
// that ended serving (failing to listen, or a non-transient accept error on
// any thread).
boost::asio::awaitable<Failure> serveEndpoint(std::string_view addr, IoPool& pool, ConnectionStarter start);

// Sets TCP_NODELAY and keep-alive (15 s idle, 15 s interval, 9 probes).
void tuneAcceptedSocket(int fd);

}  // namespace onesite::http
