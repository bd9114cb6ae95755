// The KEM of X25519MLKEM768: libssl's server encapsulates against the peer
// key made from the client's share, its client decapsulates the server's
// share with its own key pair. A call without an output buffer asks for the
// sizes.
#include <new>

#include "tls/pq/hybrid_key.hpp"
#include "tls/pq/provider_parts.hpp"

namespace onesite::tls::pq {
namespace {

// State between an init call and the operation it prepares; until an init succeeds, key stays null
// and both operations return 0.
struct KemContext {
  HybridKey* key = nullptr;  // owned by the caller's EVP_PKEY, which outlives the operation
};

// Called from C code, which no exception may cross: a failed allocation becomes a null context
// instead.
void* kemNew(void*) { return new (std::nothrow) KemContext; }

void kemFree(void* ctx) { delete static_cast<KemContext*>(ctx); }

// Copies the pointer, not the key, so both contexts then work on one HybridKey and compete for its
// single prepared X25519 half.
void* kemDup(void* ctx) { return new (std::nothrow) KemContext(*static_cast<KemContext*>(ctx)); }

int encapsulateInit(void* ctx, void* keydata, const OSSL_PARAM[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  // hasPublic is still false on a key fresh from parameter generation, so encapsulation can't
  // start before a client share has been set.
  if (!ctx || !key || !key->hasPublic) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int decapsulateInit(void* ctx, void* keydata, const OSSL_PARAM[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  if (!ctx || !key || !key->hasPrivate) return 0;
  static_cast<KemContext*>(ctx)->key = key;
  return 1;
}

int encapsulateFn(void* ctx, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                  std::size_t* secretlen) {
  HybridKey* key = static_cast<KemContext*>(ctx)->key;
  if (!key || !outlen || !secretlen) return 0;
  // The size query returns before secret is looked at and leaves the key unchanged, so it doesn't
  // use up the prepared X25519 half.
  if (!out) {
    *outlen = kServerShareSize;
    *secretlen = kHybridSecretSize;
    return 1;
  }
  // On entry the lengths are buffer capacities, at least 1120 and 64. They must be checked here,
  // because the fixed-size spans below are built from bare pointers and can't detect a short
  // buffer.
  if (!secret || *outlen < kServerShareSize || *secretlen < kHybridSecretSize) return 0;
  if (!encapsulate(*key, std::span<Byte, kServerShareSize>(out, kServerShareSize),
                   std::span<Byte, kHybridSecretSize>(secret, kHybridSecretSize)))
    return 0;
  *outlen = kServerShareSize;
  *secretlen = kHybridSecretSize;
  return 1;
}

int decapsulateFn(void* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in, std::size_t inlen) {
  HybridKey* key = static_cast<KemContext*>(ctx)->key;
  if (!key || !outlen) return 0;
  if (!out) {
    *outlen = kHybridSecretSize;
    return 1;
  }
  if (!in || *outlen < kHybridSecretSize) return 0;
  // inlen goes through unchecked because decapsulate itself refuses any length but 1120.
  if (!decapsulate(*key, std::span<const Byte>(in, inlen), std::span<Byte, kHybridSecretSize>(out, kHybridSecretSize)))
    return 0;
  *outlen = kHybridSecretSize;
  return 1;
}

}  // namespace

// The library finds each function by its id, and the zero entry ends the table.
const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, dispatchFn(kemNew)},
    {OSSL_FUNC_KEM_FREECTX, dispatchFn(kemFree)},
    {OSSL_FUNC_KEM_DUPCTX, dispatchFn(kemDup)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, dispatchFn(encapsulateInit)},
    {OSSL_FUNC_KEM_ENCAPSULATE, dispatchFn(encapsulateFn)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, dispatchFn(decapsulateInit)},
    {OSSL_FUNC_KEM_DECAPSULATE, dispatchFn(decapsulateFn)},
    {0, nullptr},
};

}  // namespace onesite::tls::pq
