#pragma once
// Owners for the OpenSSL objects this module creates, so that every early
// return frees what it made.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace onesite::certs {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using UniqueBio = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using UniqueBignum = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using UniqueX509 = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using UniquePkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<PKCS8_PRIV_KEY_INFO_free>>;

// Shared owners for what a Certificate holds.
inline std::shared_ptr<EVP_PKEY> sharePkey(UniquePkey key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}
inline std::shared_ptr<X509> shareX509(UniqueX509 cert) {
  return std::shared_ptr<X509>(cert.release(), X509_free);
}

}  // namespace onesite::certs
