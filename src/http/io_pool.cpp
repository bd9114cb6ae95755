#include "http/io_pool.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/address_sanitizer.hpp"
#include "base/net_text.hpp"

namespace onesite::http {

namespace {
std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
}  // namespace

#if ONESITE_ADDRESS_SANITIZER
#define ONESITE_SOCKET_STATE_REGION 0
#else
#define ONESITE_SOCKET_STATE_REGION 1
#endif

namespace {

thread_local bool inSocketStateScope = false;

#if ONESITE_SOCKET_STATE_REGION
// Slots in one mapping reserved at the first use: only the pages touched
// become resident. The event loop's state for a socket has one size, so the
// first block asked for sets the size of every slot; a block of another size,
// or one asked for when every slot is taken, comes from the heap as usual.
constexpr std::size_t kRegionBytes = std::size_t{64} << 20;

struct Region {
  std::mutex lock;
  char* base = nullptr;
  std::size_t slot = 0;
  std::size_t used = 0;  // slots handed out from the top so far
  void* freed = nullptr;  // slots given back, linked through their first word
  bool failed = false;
};

Region region;
// Read without the lock by operator delete: set once, before any slot exists.
std::atomic<char*> regionBase{nullptr};

void* takeSlot(std::size_t size) {
  size = std::max<std::size_t>((size + 15) & ~std::size_t{15}, sizeof(void*));
  std::lock_guard hold(region.lock);
  if (region.slot == 0) region.slot = size;
  if (size != region.slot) return nullptr;
  if (region.freed) {
    void* p = region.freed;
    region.freed = *static_cast<void**>(p);
    return p;
  }
  if (!region.base) {
    if (region.failed) return nullptr;
    void* m = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      region.failed = true;
      return nullptr;
    }
    region.base = static_cast<char*>(m);
    regionBase.store(region.base, std::memory_order_release);
  }
  if (region.used == kRegionBytes / region.slot) return nullptr;
  return region.base + region.slot * region.used++;
}

bool inRegion(void* p) {
  char* base = regionBase.load(std::memory_order_acquire);
  char* c = static_cast<char*>(p);
  return base && c >= base && c < base + kRegionBytes;
}

void giveSlot(void* p) {
  std::lock_guard hold(region.lock);
  *static_cast<void**>(p) = region.freed;
  region.freed = p;
}
#endif

}  // namespace

SocketStateScope::SocketStateScope() noexcept : outer_(inSocketStateScope) { inSocketStateScope = true; }
SocketStateScope::~SocketStateScope() { inSocketStateScope = outer_; }

IoPool::IoPool(std::size_t size) {
  if (size == 0) size = usableCores();
  for (std::size_t i = 0; i < size; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
}

Result<> IoPool::checkEventLoops() {
  if constexpr (kEventLoopOnIoUring) {
    auto check = [](boost::asio::io_context& c) -> Result<> {
      try {
        // The first timer of a context sets up its ring.
        boost::asio::steady_timer probe(c);
      } catch (const boost::system::system_error& e) {
        return Failure{e.code(), "io_uring_queue_init: " + errorText(e.code()) +
                                     " (the kernel refuses io_uring; a build without ONESITE_IO_URING uses epoll)"};
      }
      return {};
    };
    for (auto& c : contexts_)
      if (Result<> ok = check(*c); !ok) return ok;
  }
  return {};
}

void IoPool::run() {
  std::vector<std::thread> threads;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  for (auto& c : contexts_) guards.emplace_back(c->get_executor());
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
  contexts_[0]->run();
  for (auto& t : threads) t.join();
}

void IoPool::stop() {
  for (auto& c : contexts_) c->stop();
}

}  // namespace onesite::http

#if ONESITE_SOCKET_STATE_REGION
// The program's operator new and delete: the heap's, but for the blocks
// asked for inside a SocketStateScope. The other forms (arrays, nothrow,
// sized delete) reach these through the standard library's defaults.
void* operator new(std::size_t size) {
  if (onesite::http::inSocketStateScope) [[unlikely]]
    if (void* p = onesite::http::takeSlot(size)) return p;
  for (;;) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (onesite::http::inRegion(p)) [[unlikely]] {
    onesite::http::giveSlot(p);
    return;
  }
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif
