// The provider as a loadable module, for tools that load providers from a
// directory, e.g. openssl s_client -provider-path DIR -provider x25519mlkem768.
#include "tls/pq/hybrid_provider.hpp"

extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                                  void** provctx) {
  return onesite::tls::hybridProviderInit(handle, in, out, provctx);
}
