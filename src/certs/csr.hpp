#pragma once
// The PKCS #10 certificate request that finalises an order.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace onesite::certs {

// A request for `host` signed with `key` (ECDSA with SHA-256, or RSA PKCS #1
// v1.5 with SHA-256): subject common name = host, and a subjectAltName with
// the host as its only DNS name; no other extension. DER, or nullopt when
// OpenSSL fails.
std::optional<std::vector<std::uint8_t>> makeCsr(std::string_view host, EVP_PKEY* key);

}  // namespace onesite::certs
