/*
 * Implements the hybrid key operations by running ML-KEM-768 and X25519 side by side and joining
 * their outputs, ML-KEM first. A HybridKey is filled either by generateKeyPair, for later
 * decapsulation, or by setPeerShare, for encapsulation; both first clear the flags, so a failed
 * call leaves a key that the operations refuse. setPeerShare also prepares an X25519 result that
 * the first encapsulate to reach it consumes, with preparedUnused deciding who gets it.
 */
#include "tls/pq/hybrid_key.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace onesite::tls::pq {
namespace {

constexpr std::size_t kEkSize = mlkem768::kEncapsulationKeySize;
constexpr std::size_t kCtSize = mlkem768::kCiphertextSize;
constexpr std::size_t kMlkemSecretSize = mlkem768::kSharedSecretSize;

template <typename T, std::size_t N>
void wipe(std::span<T, N> s) {
  // OPENSSL_cleanse rather than memset, which a compiler may drop when the memory isn't read
  // again, as in the destructor.
  OPENSSL_cleanse(s.data(), s.size_bytes());
}

void dropPrivate(HybridKey& key) {
  wipe(std::span(key.decapsulationKey));
  key.x25519 = {};
  key.hasPrivate = false;
}

}  // namespace

HybridKey::~HybridKey() {
  wipe(std::span(decapsulationKey));
  wipe(std::span(preparedSecret));
}

bool encapsulationKeyInRange(std::span<const Byte, mlkem768::kEncapsulationKeySize> ek) {
  // 768 coefficients of 12 bits, two in every three bytes, least significant
  // bits first; the last 32 bytes are the matrix seed and take any value.
  for (std::size_t i = 0; i + 3 <= kEkSize - 32; i += 3) {
    // For example, bytes 01 2D 00 give first = 0x01 | 0xD << 8 = 3329, which is refused, and
    // second = 2. With first byte 00 the first value is 3328, the largest allowed.
    unsigned first = ek[i] | (ek[i + 1] & 0x0fu) << 8;
    unsigned second = ek[i + 1] >> 4 | unsigned{ek[i + 2]} << 4;
    if (first >= 3329 || second >= 3329) return false;
  }
  return true;
}

bool generateKeyPair(HybridKey& key) {
  // The flags go down before any work, so a reused key whose generation fails offers neither its
  // old halves nor a mix of old and new.
  key.hasPublic = false;
  dropPrivate(key);
  key.preparedUnused.store(false, std::memory_order_relaxed);
  std::span<Byte, kEkSize> ek(key.publicShare.data(), kEkSize);
  if (!mlkem768::keyGen(ek, key.decapsulationKey) || !x25519Generate(key.libctx, key.x25519)) {
    dropPrivate(key);
    return false;
  }
  std::copy(key.x25519.publicValue.begin(), key.x25519.publicValue.end(), key.publicShare.begin() + kEkSize);
  key.hasPublic = key.hasPrivate = true;
  return true;
}

// After success the key has a public part only, so it can encapsulate but not decapsulate.
bool setPeerShare(HybridKey& key, std::span<const Byte> share) {
  key.hasPublic = false;
  dropPrivate(key);
  key.preparedUnused.store(false, std::memory_order_relaxed);
  // The length test must stay first: first<kEkSize>() on a shorter share would be undefined
  // behaviour.
  if (share.size() != kClientShareSize || !encapsulationKeyInRange(share.first<kEkSize>())) return false;
  // The server's X25519 half is done here rather than in encapsulate: the
  // library refuses a share whose setting fails with illegal_parameter, but
  // a failing encapsulation only with internal_error.
  X25519KeyPair ephemeral;
  if (!x25519Generate(key.libctx, ephemeral) ||
      !x25519Derive(key.libctx, ephemeral.privateKey.get(), share.subspan<kEkSize, kX25519Size>(),
                    key.preparedSecret)) {
    wipe(std::span(key.preparedSecret));
    return false;
  }
  std::copy(share.begin(), share.end(), key.publicShare.begin());
  key.preparedPublic = ephemeral.publicValue;
  key.hasPublic = true;
  // Set last, with release order, so that the thread whose exchange in encapsulate sees true also
  // sees the finished preparedPublic and preparedSecret.
  key.preparedUnused.store(true, std::memory_order_release);
  return true;
}

bool encapsulate(HybridKey& key, std::span<Byte, kServerShareSize> serverShare,
                 std::span<Byte, kHybridSecretSize> secret) {
  if (!key.hasPublic) return false;
  std::span<const Byte, kEkSize> ek(key.publicShare.data(), kEkSize);
  std::span<const Byte, kX25519Size> peerX25519(key.publicShare.data() + kEkSize, kX25519Size);
  auto x25519Share = serverShare.last<kX25519Size>();
  auto x25519Secret = secret.last<kX25519Size>();
  // Runs before the exchange below, so a failure here leaves the prepared X25519 half for another
  // attempt.
  if (!mlkem768::encaps(ek, serverShare.first<kCtSize>(), secret.first<kMlkemSecretSize>())) return false;
  bool ok = true;
  // The atomic exchange gives the prepared half to one caller only, even when several encapsulate
  // against this key at once; the others see false and make their own.
  if (key.preparedUnused.exchange(false, std::memory_order_acq_rel)) {
    std::copy(key.preparedPublic.begin(), key.preparedPublic.end(), x25519Share.begin());
    std::copy(key.preparedSecret.begin(), key.preparedSecret.end(), x25519Secret.begin());
    wipe(std::span(key.preparedSecret));
  } else {
    // A further encapsulation against the same key: a fresh X25519 key,
    // never the one whose secret has been handed out already.
    X25519KeyPair ephemeral;
    ok = x25519Generate(key.libctx, ephemeral) &&
         x25519Derive(key.libctx, ephemeral.privateKey.get(), peerX25519, x25519Secret);
    std::copy(ephemeral.publicValue.begin(), ephemeral.publicValue.end(), x25519Share.begin());
  }
  // Wipes all 64 bytes, since the ML-KEM half has already been written when X25519 fails.
  if (!ok) wipe(secret);
  return ok;
}

bool decapsulate(const HybridKey& key, std::span<const Byte> serverShare, std::span<Byte, kHybridSecretSize> secret) {
  if (!key.hasPrivate || serverShare.size() != kServerShareSize) return false;
  // The length check above makes these fixed slices valid: bytes 0 to 1087 are the ciphertext,
  // 1088 to 1119 the X25519 value.
  bool ok = mlkem768::decaps(key.decapsulationKey, serverShare.first<kCtSize>(), secret.first<kMlkemSecretSize>()) &&
            x25519Derive(key.libctx, key.x25519.privateKey.get(), serverShare.subspan<kCtSize, kX25519Size>(),
                         secret.last<kX25519Size>());
  if (!ok) wipe(secret);
  return ok;
}

}  // namespace onesite::tls::pq
