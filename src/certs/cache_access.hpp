#pragma once
// The cache operations that challenge answering and the ACME client use. Each
// returns by its deadline at the latest, while file work it started finishes
// on its own; a write whose deadline has passed leaves the entry as it was.
// Entry names come from cache_names.hpp; names that would leave the cache
// directory are refused.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace onesite::certs {

// Every time bound of the manager is a moment on the steady clock.
using Deadline = std::chrono::steady_clock::time_point;

// The outcome of reading one cache entry: its content, nothing for a miss, or
// the failure (what the file system said, or the deadline).
using CacheRead = Result<std::optional<std::string>>;

class CacheAccess {
 public:
  virtual boost::asio::awaitable<CacheRead> readCache(std::string name, Deadline deadline) = 0;
  virtual boost::asio::awaitable<Result<>> writeCache(std::string name, std::string bytes, Deadline deadline) = 0;
  // Deleting a missing entry is no error.
  virtual boost::asio::awaitable<Result<>> deleteCache(std::string name, Deadline deadline) = 0;

 protected:
  ~CacheAccess() = default;
};

}  // namespace onesite::certs
