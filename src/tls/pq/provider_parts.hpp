#pragma once
// What the provider's pieces share: its context and the function tables of
// its two algorithms, both named X25519MLKEM768.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>

namespace onesite::tls::pq {

inline constexpr const char* kAlgorithmName = "X25519MLKEM768";

struct ProviderContext {
  const OSSL_CORE_HANDLE* handle = nullptr;
  // A child of the library context the provider is loaded in: it sees the
  // same providers, so X25519 comes from whichever one the application has.
  OSSL_LIB_CTX* libctx = nullptr;
};

extern const OSSL_DISPATCH kKeymgmtFunctions[];
extern const OSSL_DISPATCH kKemFunctions[];

// OSSL_DISPATCH stores every function as void (*)(void).
template <typename F>
constexpr void (*dispatchFn(F* f))() {
  return reinterpret_cast<void (*)()>(f);
}

}  // namespace onesite::tls::pq
