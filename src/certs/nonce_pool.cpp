#include "certs/nonce_pool.hpp"

namespace onesite::certs {

void NoncePool::add(std::string_view nonce) {
  if (nonce.empty()) return;
  std::lock_guard lock(mutex_);
  if (nonces_.size() == kLimit) nonces_.pop_front();
  nonces_.emplace_back(nonce);
}

std::optional<std::string> NoncePool::take() {
  std::lock_guard lock(mutex_);
  if (nonces_.empty()) return std::nullopt;
  // The newest is the one least likely to have expired.
  std::string nonce = std::move(nonces_.back());
  nonces_.pop_back();
  return nonce;
}

void NoncePool::clear() {
  std::lock_guard lock(mutex_);
  nonces_.clear();
}

}  // namespace onesite::certs
