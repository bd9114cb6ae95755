#pragma once
// A connection that waits for its client without a task: the connection
// object rides in the handler of a wait on its socket, and a new task runs
// its next turn once the socket is readable. A failed wait (its context
// shutting down) drops the connection, which closes with the object.
//
// On epoll the reactor's registration is edge-triggered, and an edge
// reported while nothing waited on the socket (during the hand-over from the
// accept thread, or while the connection wrote or yielded) is gone. Starting
// a wait re-arms the registration (EPOLL_CTL_MOD), and the kernel then
// reports input that is already there as a new edge. On io_uring
// (ONESITE_IO_URING) each wait is a one-shot poll request, which completes at
// once when input is already there. Either way a wait never misses bytes that
// came before it and no read or peek is needed first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "http/connection_socket.hpp"

namespace onesite::http {

template <class Connection>
using Turn = boost::asio::awaitable<void> (*)(std::unique_ptr<Connection>);

// Connection::socket() is the socket the connection waits on. The turn is
// a template argument so that the wait carries nothing but the object.
template <class Connection, Turn<Connection> turn>
void park(std::unique_ptr<Connection> c) {
  ConnectionSocket& socket = c->socket();
  socket.async_wait(boost::asio::socket_base::wait_read, [c = std::move(c)](const boost::system::error_code& ec) mutable {
    if (ec) return;
    auto ex = c->socket().get_executor();
    boost::asio::co_spawn(ex, turn(std::move(c)), boost::asio::detached);
  });
}

}  // namespace onesite::http
