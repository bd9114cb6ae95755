#pragma once
// One io_context per usable core, each run by one thread, for the
// connections; a connection lives on one context for its whole life, so its
// state needs no locks. One more context, with a thread of its own, runs the
// accept loops, so that accepting never waits behind busy connections.
#include <boost/asio/io_context.hpp>
#include <cstddef>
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

// The memory of the operation that hands an accepted socket from the accept
// thread to its connection thread. Asio would allocate it on the accept
// thread and, once it has run, keep or free it on the connection thread, so
// that every accept took a fresh block from the accept thread's heap, next
// to the event loop's state for the socket, which stays for good: the blocks
// freed in between kept a third more of that heap resident after a burst of
// connections closed. These blocks go back to the accept thread for the next
// socket instead (a few dozen are kept; beyond that they are freed).
void* takeHandOverBlock(std::size_t size);
void giveHandOverBlock(void* block, std::size_t size) noexcept;

template <class T>
struct HandOverAllocator {
  using value_type = T;
  HandOverAllocator() noexcept = default;
  template <class U>
  HandOverAllocator(const HandOverAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(takeHandOverBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { giveHandOverBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HandOverAllocator<U>&) const noexcept {
    return true;
  }
};

class IoPool {
 public:
  // size 0: one context per core this process may run on.
  explicit IoPool(std::size_t size = 0);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& acceptContext() { return *accept_; }
  // The connection contexts in turn, for handing out accepted sockets. Only
  // the accept loops call it, all on the accept context's thread.
  boost::asio::io_context& next();

  // Whether the kernel gives every context its event loop: on io_uring it
  // may refuse (a sysctl, a seccomp filter, an old kernel), and Asio would
  // then throw from the first socket or timer made on the context.
  Result<> checkEventLoops();

  // Runs every context; the calling thread runs the first. Returns when all stop.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<boost::asio::io_context> accept_;
  std::size_t next_ = 0;
};

}  // namespace onesite::http
