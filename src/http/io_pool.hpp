#pragma once
// One io_context per usable core, each run by one thread. A connection lives
// on one context for its whole life, so its state needs no locks.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace onesite::http {

class IoPool {
 public:
  // size 0: one context per core this process may run on.
  explicit IoPool(std::size_t size = 0);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The contexts in turn, for handing out accepted connections.
  boost::asio::io_context& next();
  std::size_t size() const { return contexts_.size(); }

  // Runs every context; the calling thread runs the first. Returns when all stop.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::size_t next_ = 0;
};

}  // namespace onesite::http
