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
// none. A connection just accepted waits with parkNew (waitForFirstInput):
// its registration, made in the same turn, reports input already there. On
// io_uring (ONESITE_IO_URING) each wait is a one-shot poll request, which
// completes at once when input is already there.
//
// The turn starts on a thread of execution of its own (launchTurn), made
// here rather than by co_spawn: co_spawn's entry frame holds two work
// guards, enters through a dispatch and, when the turn completed without
// waiting, leaves through a post, so that its completion handler never runs
// inside the call that spawned it. A parked connection's handler is nothing,
// and that post was an operation through the scheduler's queue and its
// mutex for every request that came with its bytes.
//
// The wait's operation is allocated at exactly its size. With the default
// allocator the event loop hands it a recycled block of its thread, which is
// often one that an accept used before, several times larger:
// that block would then be what a waiting connection mostly holds.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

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

// A turn is a task over the connection object; one that returns a TurnThread
// is itself the bottom frame of its thread of execution (it must let no
// exception out), any other runs on top of an entry frame that catches what
// it throws.
using TurnThread =
    boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;
template <class Connection>
using Turn = boost::asio::awaitable<void> (*)(std::unique_ptr<Connection>);
template <class Connection>
using ThreadTurn = TurnThread (*)(std::unique_ptr<Connection>);

namespace detail {

// The bottom frame of a turn's thread of execution. A turn that fails by an
// exception has dropped its connection, which closes with the object; the
// exception ends here, as a detached task's would.
template <class Connection, Turn<Connection> turn>
TurnThread turnEntry(std::unique_ptr<Connection> c) {
  try {
    co_await turn(std::move(c));
  } catch (...) {
  }
}

// Runs the turn on the calling thread, which is the connection's event loop
// thread, at once, up to its first wait. A turn that waits moves its frames
// into the operation it waits on; one that completes is gone when this returns.
template <class Connection, auto turn>
void launchTurn(std::unique_ptr<Connection> c) {
  using Thread = boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>;
  boost::asio::any_io_executor ex = c->socket().get_executor();
  TurnThread bottom = [&] {
    if constexpr (std::is_same_v<decltype(turn), ThreadTurn<Connection>>) return turn(std::move(c));
    else return turnEntry<Connection, turn>(std::move(c));
  }();
  Thread(std::move(bottom), ex, boost::asio::cancellation_slot(), boost::asio::cancellation_state()).launch();
}

}  // namespace detail

// Connection::socket() is the socket the connection waits on. The turn is
// a template argument so that the wait carries nothing but the object.
template <class Connection, auto turn>
struct ParkedWait {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(const boost::system::error_code& ec) {
    if (ec) return;
    detail::launchTurn<Connection, turn>(std::move(c));
  }

  std::unique_ptr<Connection> c;
};

template <class Connection, auto turn>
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
template <class Connection, auto turn>
void parkNew(std::unique_ptr<Connection> c) {
  ConnectionSocket& socket = c->socket();
  waitForFirstInput(socket, ParkedWait<Connection, turn>{std::move(c)});
}

}  // namespace onesite::http
