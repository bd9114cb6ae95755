/*
 * Generates X25519 key pairs and derives shared values through EVP, with smart pointers releasing
 * the library objects on each return path.
 */
#include "tls/pq/x25519.hpp"

#include <openssl/crypto.h>

namespace onesite::tls::pq {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

bool x25519Generate(OSSL_LIB_CTX* libctx, X25519KeyPair& out) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(libctx, "X25519", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) return false;
  // Ownership moves before the next call that can fail, so the key is not leaked; on failure
  // there, out still holds the new private key.
  out.privateKey.reset(key);
  std::size_t len = out.publicValue.size();
  return EVP_PKEY_get_raw_public_key(key, out.publicValue.data(), &len) == 1 && len == kX25519Size;
}

bool x25519Derive(OSSL_LIB_CTX* libctx, EVP_PKEY* own, std::span<const std::uint8_t, kX25519Size> peer,
                  std::span<std::uint8_t, kX25519Size> out) {
  // Creation failures surface as null pointers, tested together before either object is used.
  EvpPkey peerKey(EVP_PKEY_new_raw_public_key_ex(libctx, "X25519", nullptr, peer.data(), peer.size()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(libctx, own, nullptr));
  std::size_t len = out.size();
  // Any u-coordinate is a valid X25519 input; the only bad peer value is one
  // of small order, caught by the all-zero test below.
  if (!peerKey || !ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != kX25519Size)
    return false;
  // Reads all 32 bytes without stopping at the first nonzero one, so the time taken does not
  // depend on the secret.
  std::uint8_t any = 0;
  for (std::uint8_t b : out) any |= b;
  return any != 0;
}

}  // namespace onesite::tls::pq
