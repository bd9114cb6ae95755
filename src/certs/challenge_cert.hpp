#pragma once
// The self-signed certificate a tls-alpn-01 validation probe receives: made
// anew for every challenge, with a fresh ECDSA P-256 key, valid for one day
// from its creation, for one DNS name, and carrying the critical
// id-pe-acmeIdentifier extension with the SHA-256 digest of the key
// authorisation.
#include <chrono>
#include <string_view>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

// 1.3.6.1.5.5.7.1.31
inline constexpr std::string_view kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// The certificate with its key, or the error of key generation, encoding or
// signing.
CertResult makeChallengeCertificate(std::string_view host, std::string_view keyAuthorization,
                                    std::chrono::system_clock::time_point now);

}  // namespace onesite::certs
