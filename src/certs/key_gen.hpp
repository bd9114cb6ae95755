#pragma once
// New private keys for slots, from the system's cryptographic random source.
#include <openssl/evp.h>

#include <memory>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

// An ECDSA P-256 or RSA 2048 key; null when generation fails. RSA takes a
// noticeable time: call it on a worker.
std::shared_ptr<EVP_PKEY> generateKey(KeyType type);

}  // namespace onesite::certs
