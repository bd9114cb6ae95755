/*
 * Plugs the hybrid group into OpenSSL as a built-in provider and checks that it can be used.
 * loadHybridProvider registers hybridProviderInit, which libcrypto calls back during the load to
 * obtain a context and the dispatch table. Through that table queryOperation hands out the key
 * management and KEM lists, getCapabilities describes the TLS group, and teardown releases the
 * context. The load state lives in function statics behind one mutex, so a failed attempt can be
 * repeated.
 */
#include "tls/pq/hybrid_provider.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <new>

#include "tls/pq/provider_parts.hpp"

namespace onesite::tls {
namespace {

using pq::kAlgorithmName;
using pq::ProviderContext;

// The value after "provider=" matches kHybridProviderName, so a fetch that asks for this provider
// by property finds both algorithms.
constexpr const char* kProperties = "provider=x25519mlkem768";

const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {kAlgorithmName, kProperties, pq::kKeymgmtFunctions, "X25519 and ML-KEM-768 hybrid key"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKemAlgorithms[] = {
    {kAlgorithmName, kProperties, pq::kKemFunctions, "X25519 and ML-KEM-768 hybrid KEM"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The TLS-GROUP capability. libssl only reads these.
unsigned int groupId = 0x11EC;
unsigned int securityBits = 192;
unsigned int isKem = 1;
int tls13 = 0x0304;
// In a group's version bounds, -1 means the protocol is not supported, so using it for both DTLS
// limits keeps the group out of DTLS.
int noDtls = -1;
char groupName[] = "X25519MLKEM768";

const OSSL_PARAM kGroupParams[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, groupName, sizeof groupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, groupName, sizeof groupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, groupName, sizeof groupName),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &groupId),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &securityBits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &tls13),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &tls13),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &noDtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &noDtls),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &isKem),
    OSSL_PARAM_END,
};

// Setting noStore to 0 lets libcrypto cache the answer, which holds because the tables are static.
// Null for any other operation means this provider has nothing to offer there.
const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noStore) {
  *noStore = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return kKeymgmtAlgorithms;
    case OSSL_OP_KEM: return kKemAlgorithms;
    default: return nullptr;
  }
}

int getCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  // An unknown capability counts as success with no callback; returning 0 would report an error
  // instead of an empty list.
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 1;
  return cb(kGroupParams, arg);
}

const OSSL_PARAM* gettableParams(void*) {
  static const OSSL_PARAM gettable[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
                                        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr), OSSL_PARAM_END};
  return gettable;
}

int getParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p;
  // Locate gives null for a parameter the caller did not request, so only requested entries are
  // filled, and a failed set fails the whole call.
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) &&
      !OSSL_PARAM_set_utf8_ptr(p, "X25519MLKEM768 hybrid key exchange"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) && !OSSL_PARAM_set_int(p, 1)) return 0;
  return 1;
}

void teardown(void* provctx) {
  auto* ctx = static_cast<ProviderContext*>(provctx);
  // The child context goes first, since its only pointer here is held in ctx.
  OSSL_LIB_CTX_free(ctx->libctx);
  delete ctx;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, pq::dispatchFn(teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, pq::dispatchFn(queryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, pq::dispatchFn(getCapabilities)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, pq::dispatchFn(gettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, pq::dispatchFn(getParams)},
    {0, nullptr},
};

// Appends the newest queued OpenSSL error to what, or returns what alone when the queue is empty.
// The queue is then cleared so that a later failure is not described by this one's error.
std::string libraryError(const char* what) {
  char text[256] = "";
  if (unsigned long e = ERR_peek_last_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text[0] ? std::string(what) + ": " + text : std::string(what);
}

}  // namespace

int hybridProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                       void** provctx) {
  auto* ctx = new (std::nothrow) ProviderContext{handle, nullptr};
  if (!ctx) return 0;
  // A child context lets fetches made inside the provider reach the providers loaded in the
  // application's context. If it cannot be made, ctx is deleted here and neither output is
  // written.
  ctx->libctx = OSSL_LIB_CTX_new_child(handle, in);
  if (!ctx->libctx) {
    delete ctx;
    return 0;
  }
  *out = kProviderFunctions;
  *provctx = ctx;
  return 1;
}

Result<> loadHybridProvider() {
  static std::mutex mutex;
  static bool registered = false;
  static OSSL_PROVIDER* defaultProvider = nullptr;
  static OSSL_PROVIDER* hybridProvider = nullptr;
  // Held to the end, so a second caller waits for the outcome of a load in progress rather than
  // starting its own.
  std::lock_guard lock(mutex);
  if (hybridProvider) return {};
  if (!registered) {
    if (OSSL_PROVIDER_add_builtin(nullptr, kHybridProviderName, hybridProviderInit) != 1) {
      return Failure{Fault::library, libraryError("registering the provider")};
    }
    // Registration outlasts a failed load. A retry must skip it, because adding the same built-in
    // name twice is an error.
    registered = true;
  }
  // The handle is kept even if a later step fails, so a retry does not load the default provider
  // again.
  if (!defaultProvider && !(defaultProvider = OSSL_PROVIDER_load(nullptr, "default"))) {
    return Failure{Fault::library, libraryError("loading the default provider")};
  }
  hybridProvider = OSSL_PROVIDER_load(nullptr, kHybridProviderName);
  if (!hybridProvider) {
    return Failure{Fault::library, libraryError("loading the provider")};
  }
  // Both halves must be reachable: our two algorithms, and X25519 from the
  // default provider.
  EVP_KEM* kem = EVP_KEM_fetch(nullptr, kAlgorithmName, nullptr);
  EVP_KEYMGMT* keymgmt = EVP_KEYMGMT_fetch(nullptr, kAlgorithmName, nullptr);
  EVP_KEYMGMT* x25519 = EVP_KEYMGMT_fetch(nullptr, "X25519", nullptr);
  bool usable = kem && keymgmt && x25519;
  EVP_KEM_free(kem);
  EVP_KEYMGMT_free(keymgmt);
  EVP_KEYMGMT_free(x25519);
  if (!usable) {
    // The error text is taken before unloading, so nothing the unload does to the queue can
    // replace it. Resetting the handle to null makes the next call try again.
    Failure failure{Fault::library, libraryError("the provider's algorithms are not available")};
    OSSL_PROVIDER_unload(hybridProvider);
    hybridProvider = nullptr;
    return failure;
  }
  return {};
}

}  // namespace onesite::tls
