#include "http/io_pool.hpp"

#include <sched.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <new>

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
// Every hand-over operation has the same size; a block of another size is
// not kept.
struct HandOverBlocks {
  std::mutex lock;
  std::size_t size = 0;
  std::size_t count = 0;
  std::array<void*, 64> blocks{};
};

HandOverBlocks& handOverBlocks() {
  static HandOverBlocks blocks;
  return blocks;
}

}  // namespace

void* takeHandOverBlock(std::size_t size) {
  HandOverBlocks& kept = handOverBlocks();
  {
    std::lock_guard hold(kept.lock);
    if (kept.count > 0 && kept.size == size) return kept.blocks[--kept.count];
  }
  return ::operator new(size);
}

void giveHandOverBlock(void* block, std::size_t size) noexcept {
  HandOverBlocks& kept = handOverBlocks();
  {
    std::lock_guard hold(kept.lock);
    if (kept.count == 0) kept.size = size;
    if (kept.size == size && kept.count < kept.blocks.size()) {
      kept.blocks[kept.count++] = block;
      return;
    }
  }
  ::operator delete(block);
}

IoPool::IoPool(std::size_t size) {
  if (size == 0) size = usableCores();
  for (std::size_t i = 0; i < size; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  accept_ = std::make_unique<boost::asio::io_context>(1);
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
    return check(*accept_);
  }
  return {};
}

boost::asio::io_context& IoPool::next() {
  auto& c = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return c;
}

void IoPool::run() {
  std::vector<std::thread> threads;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  for (auto& c : contexts_) guards.emplace_back(c->get_executor());
  guards.emplace_back(accept_->get_executor());
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
  threads.emplace_back([this] { accept_->run(); });
  contexts_[0]->run();
  for (auto& t : threads) t.join();
}

void IoPool::stop() {
  for (auto& c : contexts_) c->stop();
  accept_->stop();
}

}  // namespace onesite::http
