// The key management of X25519MLKEM768: what libssl calls to make the
// client's key pair (keygen, then the encoded public key) and the server's
// peer key (paramgen with the group name, then the client's share set as the
// encoded public key).
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>
#include <string_view>
#include <strings.h>

#include "tls/pq/hybrid_key.hpp"
#include "tls/pq/provider_parts.hpp"

namespace onesite::tls::pq {
namespace {

// Bits: the size of the public share. Largest output: the server's share.
constexpr int kBits = 8 * static_cast<int>(kClientShareSize);
constexpr int kSecurityBits = 192;
constexpr int kMaxSize = static_cast<int>(kServerShareSize);

// Carries the provider context and the requested selection from genInit to gen; genCleanup frees
// it but not the provider, which it only points to.
struct GenContext {
  ProviderContext* provider;
  int selection;
};

// The key keeps the provider's library context, from which its later X25519 work is fetched. It
// starts with neither part present.
void* keyNew(void* provctx) {
  return new (std::nothrow) HybridKey(static_cast<ProviderContext*>(provctx)->libctx);
}

void keyFree(void* key) { delete static_cast<HybridKey*>(key); }

// The selection is a bit mask, and every key part asked for must be there: asking for both parts
// of a peer key gives 0, for the public part alone 1.
int keyHas(const void* keydata, int selection) {
  const auto* key = static_cast<const HybridKey*>(keydata);
  if (!key) return 0;
  // The group has no domain parameters: those are always "present".
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !key->hasPublic) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->hasPrivate) return 0;
  return 1;
}

// Reached both from genInit and directly through the dispatch table. The group name is only
// checked, not stored, since there is just one group; leaving it out is accepted, and case doesn't
// matter.
int genSetParams(void* genctx, const OSSL_PARAM params[]) {
  if (!genctx) return 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || strcasecmp(name, kAlgorithmName) != 0) return 0;
  }
  return 1;
}

void* genInit(void* provctx, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) GenContext{static_cast<ProviderContext*>(provctx), selection};
  // A null result tells the library that initialisation failed, so it has no context to clean up
  // and the allocation must be freed here.
  if (gen && !genSetParams(gen, params)) {
    delete gen;
    return nullptr;
  }
  return gen;
}

const OSSL_PARAM* genSettableParams(void*, void*) {
  // Static because the library reads the array after this function has returned.
  static const OSSL_PARAM settable[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                        OSSL_PARAM_END};
  return settable;
}

// Parameter generation (libssl's server side) yields an empty key that the
// client's share is then set on; key generation yields a key pair.
void* gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* g = static_cast<GenContext*>(genctx);
  auto* key = new (std::nothrow) HybridKey(g->provider->libctx);
  // OSSL_KEYMGMT_SELECT_KEYPAIR covers the private and public bits, so either one triggers
  // generation. A parameters-only selection skips it and returns the key with both flags false.
  if (key && (g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) && !generateKeyPair(*key)) {
    delete key;
    return nullptr;
  }
  return key;
}

void genCleanup(void* genctx) { delete static_cast<GenContext*>(genctx); }

// Answers only the parameters present in the request; the first one that can't be delivered fails
// the whole call, though earlier ones may already be filled in.
int getParams(void* keydata, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  if (!key) return 0;
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, kBits)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, kSecurityBits))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) && !OSSL_PARAM_set_int(p, kMaxSize)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY))) {
    // Without this check an empty key would hand out 1216 zero bytes as its share. On a peer key
    // the result is the client's share as it was set.
    if (!key->hasPublic || !OSSL_PARAM_set_octet_string(p, key->publicShare.data(), key->publicShare.size()))
      return 0;
  }
  return 1;
}

const OSSL_PARAM* gettableParams(void*) {
  static const OSSL_PARAM gettable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                        OSSL_PARAM_END};
  return gettable;
}

int setParams(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  if (!key) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  // A request without the encoded public key changes nothing and counts as success; the current
  // key stays usable.
  if (!p) return 1;
  // The type and pointer are checked before the raw data is viewed as bytes. The length is left to
  // setPeerShare, which takes exactly 1216 and otherwise leaves the key without a public part.
  if (p->data_type != OSSL_PARAM_OCTET_STRING || !p->data) return 0;
  return setPeerShare(*key, std::span(static_cast<const Byte*>(p->data), p->data_size)) ? 1 : 0;
}

const OSSL_PARAM* settableParams(void*) {
  static const OSSL_PARAM settable[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                        OSSL_PARAM_END};
  return settable;
}

}  // namespace

// Generation runs through GEN_INIT, optional GEN_SET_PARAMS, GEN and GEN_CLEANUP. The key from GEN
// is separate from the generation context, outlives it and is released through FREE.
const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, dispatchFn(keyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, dispatchFn(keyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, dispatchFn(keyHas)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, dispatchFn(genInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, dispatchFn(genSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, dispatchFn(genSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, dispatchFn(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, dispatchFn(genCleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, dispatchFn(getParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, dispatchFn(gettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, dispatchFn(setParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, dispatchFn(settableParams)},
    {0, nullptr},
};

}  // namespace onesite::tls::pq
