#pragma once
// One io_context per usable core, each run by one thread, for the
// connections; a connection lives on one context for its whole life, so its
// state needs no locks. Every context also runs the accept loops
// (listener.hpp), so a connection is accepted on the thread that serves it.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/failure.hpp"

namespace onesite::http {

// Whether the event loops run on io_uring (ONESITE_IO_URING) rather than epoll.
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
inline constexpr bool kEventLoopOnIoUring = true;
#else
inline constexpr bool kEventLoopOnIoUring = false;
#endif

// While one is alive on a thread, what operator new is asked for there comes
// from a region of its own, apart from the heap: the accept loops hold one
// while a new socket is registered with the thread's event loop. The state
// the event loop makes for the socket is kept for reuse for as long as the
// process runs; among the connections' memory, each would keep a page of
// the heap resident after a burst of connections had closed, and the burst's
// memory could not go back to the system. (Without effect in builds with
// AddressSanitizer, which owns operator new there.)
class SocketStateScope {
 public:
  SocketStateScope() noexcept;
  ~SocketStateScope();
  SocketStateScope(const SocketStateScope&) = delete;
  SocketStateScope& operator=(const SocketStateScope&) = delete;

 private:
  bool outer_;
};

class IoPool {
 public:
  // size 0: one context per core this process may run on.
  explicit IoPool(std::size_t size = 0);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }

  // Whether the kernel gives every context its event loop: on io_uring it
  // may refuse (a sysctl, a seccomp filter, an old kernel), and Asio would
  // then throw from the first socket or timer made on the context.
  Result<> checkEventLoops();

  // Runs every context; the calling thread runs the first. Returns when all stop.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
};

}  // namespace onesite::http
