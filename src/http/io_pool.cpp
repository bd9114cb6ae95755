#include "http/io_pool.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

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
