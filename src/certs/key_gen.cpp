/*
 * Picks the OpenSSL generator by key type and moves the result, null included, into a shared
 * owner.
 */
#include "certs/key_gen.hpp"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "certs/openssl_ptr.hpp"

namespace onesite::certs {

std::shared_ptr<EVP_PKEY> generateKey(KeyType type) {
  UniquePkey key(type == KeyType::ecdsaP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  return sharePkey(std::move(key));
}

}  // namespace onesite::certs
