#pragma once
// X25519 through the library's EVP interface, in a given library context:
// the classical half of the hybrid group.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace onesite::tls::pq {

inline constexpr std::size_t kX25519Size = 32;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct X25519KeyPair {
  EvpPkey privateKey;
  std::array<std::uint8_t, kX25519Size> publicValue{};
};

// A fresh key pair; false when the library fails.
bool x25519Generate(OSSL_LIB_CTX* libctx, X25519KeyPair& out);

// The shared value of `own` and the peer's public value. False when the
// library fails or the result is all zeros, which a peer value of small
// order yields whatever the own key.
bool x25519Derive(OSSL_LIB_CTX* libctx, EVP_PKEY* own, std::span<const std::uint8_t, kX25519Size> peer,
                  std::span<std::uint8_t, kX25519Size> out);

}  // namespace onesite::tls::pq
