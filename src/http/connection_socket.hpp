#pragma once
// The socket of a connection, bound to the executor of the io_context it
// lives on rather than to the polymorphic one: the socket is 48 bytes
// smaller, and so is every wait and operation started on it, which matters
// for the many connections that only wait.
//
// The connections read the socket themselves (recvmsg on the native handle)
// and use the event loop only to wait. What their reads learn about the
// socket's input is handed to the event loop here, so that a wait started
// after a read that emptied the socket costs no system call (park.hpp).
#include <sys/types.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// On epoll a wait can be queued without re-arming the registration when the
// socket is known to be empty (park.hpp). On io_uring every wait is a poll
// request of its own and there is nothing to save.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define ONESITE_QUEUED_WAITS 1
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace onesite::http {

using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Asks the kernel to say, with every read, whether input is left behind it
// (TCP_INQ). Without it (a refused option) every wait checks the socket first.
void requestInputHints(ConnectionSocket& socket) noexcept;

// For a socket the accept loop took with accept4(SOCK_NONBLOCK |
// SOCK_CLOEXEC) and has just assigned: tells the socket's state that the
// descriptor is non-blocking already, so that neither the event loop's first
// operation nor prepareForReads switches it again (ioctl FIONBIO), and that
// the descriptor is the socket's alone, so that closing it goes without an
// EPOLL_CTL_DEL (closing a socket's last descriptor takes it out of every
// epoll set).
void adoptAccepted(ConnectionSocket& socket) noexcept;
// Whether adoptAccepted marked the socket.
bool adopted(const ConnectionSocket& socket) noexcept;

// Makes the socket ready for the connection's own reads: non-blocking, with
// input hints. A socket from the accept loop is ready already (adoptAccepted,
// and the listener's options), and this costs nothing.
void prepareForReads(ConnectionSocket& socket) noexcept;

// Tells the event loop that a look at the socket found nothing (an accept
// that failed with EAGAIN), so that the next waitForInput is queued at no
// cost, as after a read that emptied a connection's socket.
void noteEmpty(ConnectionSocket& socket) noexcept;

// One read of the connection's own: bytes, 0 at the end, or -1 with errno
// (EINTR is retried). A read that leaves nothing behind it (EAGAIN, or
// bytes with the kernel's hint that no byte and no end follows them) is
// told to the event loop, so the next wait for input is queued at no cost.
ssize_t receiveInput(ConnectionSocket& socket, void* into, std::size_t size) noexcept;

#if defined(ONESITE_QUEUED_WAITS)
namespace detail {

using Reactor = boost::asio::detail::epoll_reactor;

// Queues op on the reactor as the socket's wait for input. When no event
// came for the socket since a read of ours or of the reactor's found it
// empty, the reactor queues it as it is: no system call, and the
// registration (edge-triggered, for input and output) stays as it is. Else
// the socket is checked first (poll, which takes nothing from it, not even a
// pending error): input, its end or an error completes op at once, and
// otherwise it is queued the same way, since whatever arrives after the
// check is reported as a new event.
void startInputWait(ConnectionSocket& socket, boost::asio::detail::reactor_op* op, bool isContinuation) noexcept;
// The operation's perform function: the check while startInputWait runs, and
// done for every event the reactor reports for input.
boost::asio::detail::reactor_op::status performInputWait(boost::asio::detail::reactor_op* op) noexcept;
// What a wait's cancellation needs to find it again.
Reactor& reactorOf(ConnectionSocket& socket);
Reactor::per_descriptor_data& stateOf(ConnectionSocket& socket) noexcept;

struct InputWaitCancellation {
  // A constructor, not an aggregate: the slot builds it with parentheses.
  InputWaitCancellation(Reactor* r, Reactor::per_descriptor_data* s, int f) noexcept : reactor(r), state(s), fd(f) {}
  Reactor* reactor;
  Reactor::per_descriptor_data* state;
  int fd;
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor->cancel_ops_by_key(fd, *state, Reactor::read_op, this);
  }
};

// A wait for input, as the reactor's own wait operation is, with the check
// above as its perform function.
template <class Handler>
class InputWaitOp : public boost::asio::detail::reactor_op {
 public:
  using IoExecutor = ConnectionSocket::executor_type;
  BOOST_ASIO_DEFINE_HANDLER_PTR(InputWaitOp);

  InputWaitOp(Handler& handler, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &performInputWait, &InputWaitOp::complete),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<InputWaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    boost::asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler leaves the operation's memory before it is freed: it may
    // own what the memory belongs to.
    boost::asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail
#endif

// Calls handler(error_code) once the socket has input (or its end, or an
// error) to read; on io_uring it is the socket's own wait.
template <class Handler>
void waitForInput(ConnectionSocket& socket, Handler handler) {
#if defined(ONESITE_QUEUED_WAITS)
  using Op = detail::InputWaitOp<Handler>;
  const bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), 0};
  p.p = new (p.v) Op(handler, socket.get_executor());
  if (slot.is_connected()) {
    p.p->cancellation_key_ = &slot.template emplace<detail::InputWaitCancellation>(
        &detail::reactorOf(socket), &detail::stateOf(socket), socket.native_handle());
  }
  detail::startInputWait(socket, p.p, isContinuation);
  p.v = p.p = 0;
#else
  socket.async_wait(boost::asio::socket_base::wait_read, std::move(handler));
#endif
}

// The first wait of a socket the accept loop just registered, in the same
// turn of the event loop: the registration (EPOLL_CTL_ADD) already reports
// input that came before it, on the loop's next look at its sockets, so the
// wait is queued as it is, without a system call and without completing at
// once. A socket from elsewhere re-arms its registration instead
// (EPOLL_CTL_MOD), which reports input already there as a new edge. On
// io_uring it is the socket's own wait.
template <class Handler>
void waitForFirstInput(ConnectionSocket& socket, Handler handler) {
#if defined(ONESITE_QUEUED_WAITS)
  if (adopted(socket)) {
    noteEmpty(socket);
    waitForInput(socket, std::move(handler));
    return;
  }
#endif
  socket.async_wait(boost::asio::socket_base::wait_read, std::move(handler));
}

// The same for a completion token, e.g. co_await asyncWaitInput(socket, use_awaitable).
template <class Token>
auto asyncWaitInput(ConnectionSocket& socket, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket](auto handler) { waitForInput(socket, std::move(handler)); }, token);
}

}  // namespace onesite::http
