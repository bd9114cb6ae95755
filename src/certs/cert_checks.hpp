#pragma once
// The checks a certificate passes before it is served: read from the cache,
// newly issued, or made for a validation probe.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

enum class CheckFailure : std::uint8_t {
  none,
  noCertificate,
  notValidYet,
  expired,
  hostMismatch,
  revokedBatch,
  keyMismatch,
  keyTypeMismatch,
  unknownKeyAlgorithm,
};

// The error text of a failed check.
std::string_view describe(CheckFailure failure);

// The failed checks as error codes, whose message() is describe()'s text;
// CheckFailure::none is no error.
const boost::system::error_category& checkCategory();
boost::system::error_code make_error_code(CheckFailure failure);

// Checks, in this order: a leaf exists; now lies within its validity; it is
// valid for the host by its DNS names (a wildcard only as the whole left-most
// label); it is not from the batch its authority revoked; its public key is
// the private key's; and its key type is the slot's. Challenge certificates
// pass no slot type and skip the last test. No error: the certificate passes.
boost::system::error_code checkCertificate(std::string_view host, std::optional<KeyType> slotType,
                                           std::span<const std::shared_ptr<X509>> chain, EVP_PKEY* key,
                                           std::chrono::system_clock::time_point now);

// Parses DER certificates, leaf first; nullopt when any of them does not
// parse whole.
std::optional<std::vector<std::shared_ptr<X509>>> parseDerChain(std::span<const std::vector<std::uint8_t>> der);

// A certificate's notBefore or notAfter as a point in time.
std::optional<std::chrono::system_clock::time_point> certTime(const ASN1_TIME* time);

}  // namespace onesite::certs

template <>
struct boost::system::is_error_code_enum<onesite::certs::CheckFailure> : std::true_type {};
