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

namespace onesite::certs {

// Every time bound of the manager is a moment on the steady clock.
using Deadline = std::chrono::steady_clock::time_point;

// The outcome of reading one cache entry.
struct CacheRead {
  enum class Kind : std::uint8_t { hit, miss, failed };
  Kind kind = Kind::miss;
  std::string bytes;  // hit: the entry's content
  std::string error;  // failed: what the file system said
};

class CacheAccess {
 public:
  virtual boost::asio::awaitable<CacheRead> readCache(std::string name, Deadline deadline) = 0;
  // nullopt: written; otherwise the error.
  virtual boost::asio::awaitable<std::optional<std::string>> writeCache(std::string name, std::string bytes,
                                                                        Deadline deadline) = 0;
  // Deleting a missing entry is no error.
  virtual boost::asio::awaitable<std::optional<std::string>> deleteCache(std::string name, Deadline deadline) = 0;

 protected:
  ~CacheAccess() = default;
};

}  // namespace onesite::certs
