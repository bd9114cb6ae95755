#include "tls/pq/mlkem768.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "tls/pq/mlkem_bytes.hpp"
#include "tls/pq/mlkem_hash.hpp"
#include "tls/pq/mlkem_pke.hpp"
#include "tls/pq/mlkem_poly.hpp"

namespace onesite::tls::mlkem768 {
namespace {

using detail::Hasher;
using detail::slice;
using detail::wipe;

// Layout of the decapsulation key: dk_PKE || ek || H(ek) || z.
constexpr std::size_t kEkOffset = detail::kPkeSecretKeySize;
constexpr std::size_t kHashOffset = kEkOffset + kEncapsulationKeySize;
constexpr std::size_t kZOffset = kHashOffset + 32;
static_assert(kZOffset + kSeedSize == kDecapsulationKeySize);

bool keyGenInternal(std::span<const Byte, kSeedSize> d, std::span<const Byte, kSeedSize> z,
                    std::span<Byte, kEncapsulationKeySize> ek, std::span<Byte, kDecapsulationKeySize> dk) {
  Hasher hasher;
  detail::pkeKeyGen(hasher, d, ek, dk.first<detail::kPkeSecretKeySize>());
  std::copy(ek.begin(), ek.end(), dk.begin() + kEkOffset);
  hasher.h(ek, slice<32>(dk, kHashOffset));
  std::copy(z.begin(), z.end(), dk.begin() + kZOffset);
  if (hasher.ok()) return true;
  OPENSSL_cleanse(dk.data(), dk.size());
  return false;
}

// The modulus check on an encapsulation key: every coefficient of t below q.
bool encapsulationKeyValid(std::span<const Byte, kEncapsulationKeySize> ek) {
  bool valid = true;
  for (std::size_t i = 0; i < detail::kK; ++i) {
    valid &= detail::isCanonical12(slice<detail::kPolyBytes>(ek, i * detail::kPolyBytes));
  }
  return valid;
}

}  // namespace

void keyGenDerand(std::span<const Byte, kSeedSize> d, std::span<const Byte, kSeedSize> z,
                  std::span<Byte, kEncapsulationKeySize> ek, std::span<Byte, kDecapsulationKeySize> dk) {
  // Only an allocation failure inside libcrypto or a missing SHA-3 gets here,
  // and this signature has no way to report it; a key pair that silently
  // differs from the seeds would be worse than stopping.
  if (!keyGenInternal(d, z, ek, dk)) std::abort();
}

bool keyGen(std::span<Byte, kEncapsulationKeySize> ek, std::span<Byte, kDecapsulationKeySize> dk) {
  std::array<Byte, 2 * kSeedSize> seeds;
  if (RAND_bytes(seeds.data(), static_cast<int>(seeds.size())) != 1) return false;
  const auto d = std::span<const Byte>(seeds).first<kSeedSize>();
  const auto z = std::span<const Byte>(seeds).last<kSeedSize>();
  const bool ok = keyGenInternal(d, z, ek, dk);
  wipe(seeds);
  return ok;
}

bool encapsDerand(std::span<const Byte, kEncapsulationKeySize> ek, std::span<const Byte, kSeedSize> m,
                  std::span<Byte, kCiphertextSize> ct, std::span<Byte, kSharedSecretSize> sharedSecret) {
  if (!encapsulationKeyValid(ek)) return false;
  Hasher hasher;
  std::array<Byte, 32> ekHash;
  std::array<Byte, 64> keyAndCoins;  // (K, r) = G(m || H(ek))
  hasher.h(ek, ekHash);
  hasher.g(m, ekHash, keyAndCoins);
  detail::pkeEncrypt(hasher, ek, m, std::span<const Byte>(keyAndCoins).last<32>(), ct);
  std::copy_n(keyAndCoins.begin(), kSharedSecretSize, sharedSecret.begin());
  wipe(keyAndCoins);
  if (hasher.ok()) return true;
  OPENSSL_cleanse(ct.data(), ct.size());
  OPENSSL_cleanse(sharedSecret.data(), sharedSecret.size());
  return false;
}

bool encaps(std::span<const Byte, kEncapsulationKeySize> ek, std::span<Byte, kCiphertextSize> ct,
            std::span<Byte, kSharedSecretSize> sharedSecret) {
  std::array<Byte, kSeedSize> m;
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return false;
  const bool ok = encapsDerand(ek, m, ct, sharedSecret);
  wipe(m);
  return ok;
}

bool decaps(std::span<const Byte, kDecapsulationKeySize> dk, std::span<const Byte, kCiphertextSize> ct,
            std::span<Byte, kSharedSecretSize> sharedSecret) {
  const auto dkPke = dk.first<detail::kPkeSecretKeySize>();
  const auto ek = slice<kEncapsulationKeySize>(dk, kEkOffset);
  const auto ekHash = slice<32>(dk, kHashOffset);
  const auto z = slice<kSeedSize>(dk, kZOffset);

  Hasher hasher;
  std::array<Byte, 32> computedHash;
  hasher.h(ek, computedHash);
  if (!hasher.ok() || CRYPTO_memcmp(computedHash.data(), ekHash.data(), computedHash.size()) != 0) return false;

  std::array<Byte, 32> message;
  detail::pkeDecrypt(dkPke, ct, message);
  std::array<Byte, 64> keyAndCoins;  // (K', r') = G(m' || h)
  hasher.g(message, ekHash, keyAndCoins);
  std::array<Byte, kSharedSecretSize> rejectionKey;  // J(z || c)
  hasher.j(z, ct, rejectionKey);
  std::array<Byte, kCiphertextSize> reencrypted;
  detail::pkeEncrypt(hasher, ek, message, std::span<const Byte>(keyAndCoins).last<32>(), reencrypted);

  // Which key is returned must not show in timing: it reveals whether the
  // ciphertext was well formed, the oracle implicit rejection exists to deny.
  const Byte same = detail::equalMask(ct, reencrypted);
  detail::select(same, std::span<const Byte>(keyAndCoins).first<kSharedSecretSize>(), rejectionKey, sharedSecret);

  wipe(message);
  wipe(keyAndCoins);
  wipe(rejectionKey);
  wipe(reencrypted);
  if (hasher.ok()) return true;
  OPENSSL_cleanse(sharedSecret.data(), sharedSecret.size());
  return false;
}

}  // namespace onesite::tls::mlkem768
