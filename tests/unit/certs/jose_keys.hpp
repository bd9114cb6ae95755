#pragma once
// P-256 keys from JWK coordinates and ES256 verification, written against
// OpenSSL directly so that the tests do not check the code with itself.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "certs/base64url.hpp"
#include "certs/openssl_ptr.hpp"

namespace onesite::certs::testing {

// A P-256 public key from base64url coordinates.
inline std::shared_ptr<EVP_PKEY> p256FromJwk(std::string_view x, std::string_view y) {
  std::optional<std::string> xs = base64urlDecode(x), ys = base64urlDecode(y);
  if (!xs || !ys || xs->size() != 32 || ys->size() != 32) return nullptr;
  std::string point = "\x04" + *xs + *ys;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  UniquePkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(context.get()) == 1)
    EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return key == nullptr ? nullptr : sharePkey(UniquePkey(key));
}

// Verifies a DER ECDSA signature over SHA-256.
inline bool verifyDer(EVP_PKEY* key, std::string_view input, std::string_view der) {
  std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace onesite::certs::testing
