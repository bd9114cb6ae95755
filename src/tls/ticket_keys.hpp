#pragma once
// The session-ticket key ring of the HTTPS endpoint: in memory only, newest
// key first. Every handshake consults it once at its start; that is the only
// moment keys are made or dropped, so a quiet server keeps its keys and a
// restart forgets them all (tickets from before simply get a full handshake).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace onesite::tls {

struct TicketKey {
  using Bytes16 = std::array<std::uint8_t, 16>;
  Bytes16 name{};     // travels in the clear at the head of every ticket
  Bytes16 aesKey{};   // AES-128-CTR
  Bytes16 hmacKey{};  // HMAC-SHA256
  std::chrono::system_clock::time_point created;
};

// The key made from 32 random bytes: name, encryption key and authentication
// key are three 16-byte pieces of their SHA-512 digest.
TicketKey deriveTicketKey(std::span<const std::uint8_t, 32> seed, std::chrono::system_clock::time_point created);

class TicketKeyRing {
 public:
  using Clock = std::chrono::system_clock;
  // Fills the span with cryptographically random bytes; false on failure.
  using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

  static constexpr auto kRotateAfter = std::chrono::hours(24);
  static constexpr auto kDropAfter = std::chrono::hours(24 * 7);

  explicit TicketKeyRing(RandomSource random = systemRandom);

  // The start of a handshake: when the ring is empty or its newest key is a
  // day old, a new key goes first and every key a week old leaves, in one
  // step. Concurrent callers that all find the ring stale make one key
  // between them. A failing random source leaves the ring as it was.
  void refresh(Clock::time_point now);

  // The key new tickets are sealed under; none while the ring is empty.
  std::optional<TicketKey> newest() const;
  // Any key still in the ring opens the tickets sealed under it.
  std::optional<TicketKey> find(std::span<const std::uint8_t, 16> name) const;
  std::size_t size() const;

  static bool systemRandom(std::span<std::uint8_t> out);

 private:
  bool stale(Clock::time_point now) const;

  RandomSource random_;
  mutable std::shared_mutex mutex_;
  std::vector<TicketKey> keys_;  // newest first; a handful at most
};

}  // namespace onesite::tls
