#pragma once
// Nonces the authority handed out and no request has spent yet. Shared by
// every issuance of the account, from any thread.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace onesite::certs {

class NoncePool {
 public:
  void add(std::string_view nonce);
  // Any nonce, spent by taking it.
  std::optional<std::string> take();
  void clear();

 private:
  // Beyond this many the oldest are dropped: the authority forgets unused
  // nonces anyway.
  static constexpr std::size_t kLimit = 32;
  std::mutex mutex_;
  std::deque<std::string> nonces_;
};

}  // namespace onesite::certs
