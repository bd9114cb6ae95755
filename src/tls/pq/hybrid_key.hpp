#pragma once
// One X25519MLKEM768 key as the provider holds it, and the hybrid operations
// on it. Shares and secrets put the ML-KEM-768 part first, then X25519:
//   client share  = encapsulation key (1184) || X25519 public value (32)
//   server share  = ML-KEM ciphertext (1088)  || X25519 public value (32)
//   shared secret = ML-KEM secret (32)        || X25519 secret (32)
#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "tls/pq/mlkem768.hpp"
#include "tls/pq/x25519.hpp"

namespace onesite::tls::pq {

using Byte = std::uint8_t;

inline constexpr std::size_t kClientShareSize = mlkem768::kEncapsulationKeySize + kX25519Size;  // 1216
inline constexpr std::size_t kServerShareSize = mlkem768::kCiphertextSize + kX25519Size;        // 1120
inline constexpr std::size_t kHybridSecretSize = mlkem768::kSharedSecretSize + kX25519Size;     // 64

struct HybridKey {
  explicit HybridKey(OSSL_LIB_CTX* ctx) : libctx(ctx) {}
  ~HybridKey();
  HybridKey(const HybridKey&) = delete;
  HybridKey& operator=(const HybridKey&) = delete;

  OSSL_LIB_CTX* libctx;  // where X25519 is fetched
  bool hasPublic = false;
  bool hasPrivate = false;
  std::array<Byte, kClientShareSize> publicShare{};
  // Own key pair (generated keys only).
  std::array<Byte, mlkem768::kDecapsulationKeySize> decapsulationKey{};
  X25519KeyPair x25519;
  // A peer key (one set from a share) carries the X25519 half of the first
  // encapsulation against it, computed when the share was set, so that a
  // share of small order is refused right there; see setPeerShare.
  std::array<Byte, kX25519Size> preparedPublic{};
  std::array<Byte, kX25519Size> preparedSecret{};
  std::atomic<bool> preparedUnused{false};
};

// A fresh key pair; false when a source of randomness or the library fails.
bool generateKeyPair(HybridKey& key);

// Makes `key` the peer key of a client share. False, leaving `key` without
// a public part, when the share has the wrong length, its encapsulation key
// fails ML-KEM's modulus check, or its X25519 value has small order.
bool setPeerShare(HybridKey& key, std::span<const Byte> share);

// Server side: the share to send and the shared secret, against a key with
// a public part. False when ML-KEM's checks, randomness or the library fail.
bool encapsulate(HybridKey& key, std::span<Byte, kServerShareSize> serverShare,
                 std::span<Byte, kHybridSecretSize> secret);

// Client side: the shared secret from the server's share, with a key pair.
// False for a share of the wrong length or one whose X25519 value has small
// order. A forged ML-KEM ciphertext does not fail: it yields ML-KEM's
// implicit-rejection secret, and the handshake fails later on the transcript.
bool decapsulate(const HybridKey& key, std::span<const Byte> serverShare, std::span<Byte, kHybridSecretSize> secret);

// FIPS 203's modulus check of an encapsulation key: every 12-bit
// coefficient of its vector is below q = 3329.
bool encapsulationKeyInRange(std::span<const Byte, mlkem768::kEncapsulationKeySize> ek);

}  // namespace onesite::tls::pq
