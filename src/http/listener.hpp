#pragma once
// Listening sockets and the accept loop shared by both endpoints.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/unique_fd.hpp"
#include "http/connection_socket.hpp"
#include "http/io_pool.hpp"

namespace onesite::http {

// The options every accepted socket carries: TCP_NODELAY, keep-alive (15 s
// idle, 15 s interval, 9 probes) and, where the connections' reads use them,
// input hints (TCP_INQ, connection_socket.hpp). Linux copies them from the
// listening socket to each socket it accepts, so they are set on the
// listener once; those that must still be set on every accepted socket are
// the ones the listener refused, and TCP_INQ on a Multipath TCP listener,
// which a connection whose client speaks plain TCP does not inherit.
enum AcceptedOption : unsigned {
  kNoDelay = 1u << 0,
  kKeepAlive = 1u << 1,  // SO_KEEPALIVE and its three timings
  kInputHints = 1u << 2,
};

// A listening socket and what its accepted sockets still need.
struct ListeningSocket {
  UniqueFd fd;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v6();
  unsigned perSocket = 0;  // AcceptedOption bits
};

// Opens a listening socket on ":port" (all local addresses; port 0: one the
// kernel picks): a dual-stack IPv6 socket where IPv4-mapped addresses work,
// else IPv4; Multipath TCP when the kernel allows it, plain TCP otherwise;
// SO_REUSEADDR; the options above; the system's backlog. A failure's text
// says which step failed ("listen tcp :80: bind: ...").
Result<ListeningSocket> openListener(std::string_view addr);

// The backlog: somaxconn, 128 when unreadable or not positive, capped at
// 65535 on kernels before 4.1.
int listenBacklog();

// Called on the thread of the context the socket belongs to, with the
// client's address as the accept returned it. The socket is non-blocking and
// carries the options above.
using ConnectionStarter = std::function<void(ConnectionSocket, const boost::asio::ip::tcp::endpoint& peer)>;

// Serves an endpoint: opens its listening socket and runs an accept loop on
// every context of the pool, all waiting on that one socket. A connection is
// accepted by whichever thread gets to it first (an idle one at once, a busy
// one once its current turn is done) and handed to `start` there, on the
// thread it lives on, with no hand-over between threads. Returns the failure
// that ended serving (failing to listen, or a non-transient accept error on
// any thread).
boost::asio::awaitable<Failure> serveEndpoint(std::string_view addr, IoPool& pool, ConnectionStarter start);

// The same over a listening socket already open.
boost::asio::awaitable<Failure> serveListener(ListeningSocket listening, IoPool& pool, ConnectionStarter start);

}  // namespace onesite::http
