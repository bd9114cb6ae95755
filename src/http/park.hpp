#pragma once
// A connection that waits for its client without a task: the connection
// object rides in the handler of a wait for input on its socket, and a new
// task runs its next turn once the socket is readable. A failed wait (its
// context shutting down) drops the connection, which closes with the object.
//
// The wait must not miss bytes that came before it: the reactor's
// registration is edge-triggered, and an edge reported while nothing waited
// on the socket (between the accept and the first wait, or while the
// connection wrote or yielded) is not reported again. waitForInput
// (connection_socket.hpp) queues the wait without a system call when the
// connection's last read left the socket empty and no event came since;
// otherwise it checks the socket first. An event the loop took while the
// connection wrote or yielded, or a last read that filled its buffer, get
// the check; a keep-alive request whose read took everything there was gets
// none. A connection just accepted waits with parkNew, which re-arms the registration (EPOLL_CTL_MOD) so that the
// kernel reports input already there as a new edge. On io_uring (ONESITE_IO_URING) each
// wait is a one-shot poll request, which completes at once when input is
// already there.
//
// The wait's operation is allocated at exactly its size. With the default
// allocator the event loop hands it a recycled block of its thread, which is
// often one that an accept used before, several times larger:
// that block would then be what a waiting connection mostly holds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <memory>
#include <new>

#include "http/connection_socket.hpp"

namespace onesite::http {

// Plain operator new and delete: not std::allocator, so that the event loop
// takes it as the handler's own allocator and allocates through it.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

template <class Connection>
using Turn = boost::asio::awaitable<void> (*)(std::unique_ptr<Connection>);

// Connection::socket() is the socket the connection waits on. The turn is
// a template argument so that the wait carries nothing but the object.
template <class Connection, Turn<Connection> turn>
struct ParkedWait {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(const boost::system::error_code& ec) {
    if (ec) return;
    auto ex = c->socket().get_executor();
    boost::asio::co_spawn(ex, turn(std::move(c)), boost::asio::detached);
  }

  std::unique_ptr<Connection> c;
};

template <class Connection, Turn<Connection> turn>
void park(std::unique_ptr<Connection> c) {
  ConnectionSocket& socket = c->socket();
  waitForInput(socket, ParkedWait<Connection, turn>{std::move(c)});
}

// The first wait of a connection just accepted.
// Its first bytes have usually come already; this wait leaves them to the
// event loop's next look at every socket rather than completing at once, so
// that a burst of new connections is taken up in the loop's order. Run as
// each was accepted, their turns left a mid-head connection holding
// about 250 bytes more while it waited (bench/abuse.py).
template <class Connection, Turn<Connection> turn>
void parkNew(std::unique_ptr<Connection> c) {
  ConnectionSocket& socket = c->socket();
  socket.async_wait(boost::asio::socket_base::wait_read, ParkedWait<Connection, turn>{std::move(c)});
}

}  // namespace onesite::http
