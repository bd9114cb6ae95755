#include "http/connection_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/detail/socket_ops.hpp>
#include <cerrno>
#include <cstring>

#if defined(ONESITE_QUEUED_WAITS)
#include <boost/asio/detail/conditionally_enabled_mutex.hpp>
#include <boost/version.hpp>
#include <type_traits>
#endif

namespace onesite::http {

namespace {

// The socket's implementation is a protected member of the socket; a
// pointer to it may be formed by a class derived from it.
struct ImplAccess : ConnectionSocket {
  static auto& impl(ConnectionSocket& s) { return (s.*(&ImplAccess::impl_)).get_implementation(); }
  static const auto& impl(const ConnectionSocket& s) { return (s.*(&ImplAccess::impl_)).get_implementation(); }
};

namespace socket_ops = boost::asio::detail::socket_ops;
// Non-blocking as the application set it and as the event loop's own
// operations need it, with the descriptor the socket's alone.
constexpr socket_ops::state_type kAdoptedState = socket_ops::user_set_non_blocking | socket_ops::internal_non_blocking;

}  // namespace

void adoptAccepted(ConnectionSocket& socket) noexcept {
  auto& state = ImplAccess::impl(socket).state_;
  state = static_cast<socket_ops::state_type>((state | kAdoptedState) & ~socket_ops::possible_dup);
}

bool adopted(const ConnectionSocket& socket) noexcept {
  const auto state = ImplAccess::impl(socket).state_;
  return (state & kAdoptedState) == kAdoptedState && !(state & socket_ops::possible_dup);
}

void prepareForReads(ConnectionSocket& socket) noexcept {
  if (adopted(socket)) return;
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  requestInputHints(socket);
}

#if defined(ONESITE_QUEUED_WAITS)
namespace {

// The reactor keeps, per socket and kind of operation, whether an
// operation started on it should first be tried at once: every event the
// kernel reports for the socket sets it, and an operation of its own that
// finds the socket empty clears it. A read of ours is no operation of the
// reactor's, so what it finds is written into the same flag here. The flag
// is private to the reactor; an explicit instantiation may name a private
// member, and hands its address out through a friend function.
//
// This follows the reactor of Boost 1.81 (Debian 12 pins it); another
// version must be checked against this before the assertion is moved.
static_assert(BOOST_VERSION == 108100, "the reactor's per-socket state is read as Boost 1.81 lays it out");

using detail::Reactor;
using boost::asio::detail::reactor_op;
using DescriptorState = std::remove_pointer_t<Reactor::per_descriptor_data>;

struct TrySpeculative {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
  friend type member(TrySpeculative);
};
struct StateMutex {
  using type = boost::asio::detail::conditionally_enabled_mutex DescriptorState::*;
  friend type member(StateMutex);
};
struct StateReactor {
  using type = Reactor* DescriptorState::*;
  friend type member(StateReactor);
};
template <class Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type member(Tag) { return M; }
};
template struct Expose<TrySpeculative, &DescriptorState::try_speculative_>;
template struct Expose<StateMutex, &DescriptorState::mutex_>;
template struct Expose<StateReactor, &DescriptorState::reactor_>;

struct SocketAccess {
  static Reactor::per_descriptor_data& state(ConnectionSocket& s) { return ImplAccess::impl(s).reactor_data_; }
};

// Called right after the read, before anything else runs on the thread:
// every event that the kernel reports for input arriving after the read is
// therefore taken by the reactor after this and sets the flag again.
void noteDrained(ConnectionSocket& socket) noexcept {
  DescriptorState* d = SocketAccess::state(socket);
  if (!d) return;
  boost::asio::detail::conditionally_enabled_mutex::scoped_lock lock(d->*member(StateMutex{}));
  (d->*member(TrySpeculative{}))[Reactor::read_op] = false;
}

// The wait that startInputWait is starting on this thread, and its socket:
// the reactor calls its perform function from start_op only when it finds
// the flag above set, and that call is the check.
thread_local reactor_op* starting = nullptr;
thread_local int startingFd = -1;

}  // namespace

namespace detail {

Reactor& reactorOf(ConnectionSocket& socket) {
  if (DescriptorState* d = SocketAccess::state(socket)) return *(d->*member(StateReactor{}));
  boost::asio::execution_context& context = socket.get_executor().context();
  return boost::asio::use_service<Reactor>(context);
}

Reactor::per_descriptor_data& stateOf(ConnectionSocket& socket) noexcept { return SocketAccess::state(socket); }

void startInputWait(ConnectionSocket& socket, reactor_op* op, bool isContinuation) noexcept {
  Reactor& reactor = reactorOf(socket);
  starting = op;
  startingFd = socket.native_handle();
  reactor.start_op(Reactor::read_op, socket.native_handle(), SocketAccess::state(socket), op, isContinuation, true);
  starting = nullptr;
  startingFd = -1;
}

reactor_op::status performInputWait(reactor_op* op) noexcept {
  if (op != starting) return reactor_op::done;
  pollfd p{startingFd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  // A failed poll leaves it to the turn's read to find out.
  return r == 0 ? reactor_op::not_done : reactor_op::done;
}

}  // namespace detail
#endif

void noteEmpty(ConnectionSocket& socket) noexcept {
#if defined(ONESITE_QUEUED_WAITS)
  noteDrained(socket);
#else
  (void)socket;
#endif
}

void requestInputHints(ConnectionSocket& socket) noexcept {
#if defined(ONESITE_QUEUED_WAITS)
  int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
#else
  (void)socket;
#endif
}

ssize_t receiveInput(ConnectionSocket& socket, void* into, std::size_t size) noexcept {
#if defined(ONESITE_QUEUED_WAITS)
  iovec iov{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket.native_handle(), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int saved = errno;
        noteDrained(socket);
        errno = saved;
      }
      return n;
    }
    if (n > 0) {
      // The hint counts bytes not yet read, and is 1 once the peer's end
      // has arrived, so that 0 means the socket is empty and open.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ || c->cmsg_len < CMSG_LEN(sizeof(int)))
          continue;
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        if (left == 0) noteDrained(socket);
      }
    }
    return n;
  }
#else
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), into, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
#endif
}

}  // namespace onesite::http
