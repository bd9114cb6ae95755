/*
 * Keeps a ring of ticket keys, newest first, behind a reader-writer lock. refresh adds a key when
 * the front one has aged, while newest and find hand out copies that stay valid after a rotation.
 */
#include "tls/ticket_keys.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace onesite::tls {

TicketKey deriveTicketKey(std::span<const std::uint8_t, 32> seed, std::chrono::system_clock::time_point created) {
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512(seed.data(), seed.size(), digest.data());
  TicketKey key;
  // The 64-byte digest supplies three separate 16-byte parts; its last 16 bytes are not used.
  std::memcpy(key.name.data(), digest.data(), 16);
  std::memcpy(key.aesKey.data(), digest.data() + 16, 16);
  std::memcpy(key.hmacKey.data(), digest.data() + 32, 16);
  key.created = created;
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

TicketKeyRing::TicketKeyRing(RandomSource random) : random_(std::move(random)) {}

bool TicketKeyRing::systemRandom(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool TicketKeyRing::stale(Clock::time_point now) const {
  // The empty test comes first because front() on an empty vector is undefined.
  return keys_.empty() || now - keys_.front().created >= kRotateAfter;
}

void TicketKeyRing::refresh(Clock::time_point now) {
  {
    // The usual case needs only a shared lock. It ends with this block, since a shared lock cannot
    // be upgraded and holding it would deadlock.
    std::shared_lock lock(mutex_);
    if (!stale(now)) return;
  }
  std::unique_lock lock(mutex_);
  // Another handshake may have rotated while this one waited for the lock.
  if (!stale(now)) return;
  std::array<std::uint8_t, 32> seed{};
  // Without random bytes the ring stays as it was, old keys included, and the next call tries
  // again.
  if (!random_(seed)) return;
  TicketKey fresh = deriveTicketKey(seed, now);
  OPENSSL_cleanse(seed.data(), seed.size());
  std::erase_if(keys_, [now](const TicketKey& k) { return now - k.created >= kDropAfter; });
  // Inserting at the front keeps the order that stale and newest rely on.
  keys_.insert(keys_.begin(), fresh);
}

std::optional<TicketKey> TicketKeyRing::newest() const {
  std::shared_lock lock(mutex_);
  if (keys_.empty()) return std::nullopt;
  return keys_.front();
}

std::optional<TicketKey> TicketKeyRing::find(std::span<const std::uint8_t, 16> name) const {
  std::shared_lock lock(mutex_);
  for (const TicketKey& k : keys_)
    if (std::equal(k.name.begin(), k.name.end(), name.begin())) return k;
  return std::nullopt;
}

std::size_t TicketKeyRing::size() const {
  std::shared_lock lock(mutex_);
  return keys_.size();
}

}  // namespace onesite::tls
