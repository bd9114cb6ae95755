#pragma once
// The X25519MLKEM768 key-exchange group for TLS 1.3, as an OpenSSL provider:
// a key management and a KEM of that name, and the TLS-GROUP capability
// (group 0x11EC, a KEM, TLS 1.3 only, 192 security bits) through which
// libssl learns of the group when an SSL_CTX is made.
#include <openssl/core.h>

#include <string>

#include "base/failure.hpp"

namespace onesite::tls {

// The provider's name, in-process and as the loadable module.
inline constexpr const char* kHybridProviderName = "x25519mlkem768";

// Registers the provider with the default library context and loads it,
// together with the "default" provider (loading any provider explicitly
// stops the default one from loading by itself). Call before any SSL_CTX is
// made. Idempotent and safe from any thread; the providers stay loaded for
// the life of the process. Fails with the library's error when it refuses.
Result<> loadHybridProvider();

// The provider's entry point, for the in-process registration and for the
// loadable module's OSSL_provider_init.
int hybridProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                       void** provctx);

}  // namespace onesite::tls
