#pragma once
// The texts of the manager's errors. A failed handshake's log line prints them
// as they are, so they name the cause plainly and quote what the client sent.
#include <boost/system/error_category.hpp>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace onesite::certs {

// What a certificate failure is about; its text says the rest.
enum class CertError {
  serverName = 1,  // missing, malformed or not on the allow-list
  missing,         // no certificate to serve
  deadline,        // the time bound passed
  key,             // a private key that cannot be read or made
  cache,           // the cache directory refused
  issuance,        // the issuer or the certificate authority failed
  challenge,       // a challenge cannot be answered
};

const boost::system::error_category& certCategory();
boost::system::error_code make_error_code(CertError e);

// The failure of `kind` with the given text.
Failure certFailure(CertError kind, std::string_view text);

}  // namespace onesite::certs

template <>
struct boost::system::is_error_code_enum<onesite::certs::CertError> : std::true_type {};

namespace onesite::certs::errors {

inline constexpr std::string_view kServerNameMissing = "certificate: server name is missing";
inline constexpr std::string_view kServerNameComponents =
    "certificate: server name has an invalid number of components";
inline constexpr std::string_view kServerNameInvalidCharacter =
    "certificate: server name contains an invalid character";
inline constexpr std::string_view kCertificateMissing = "certificate: missing certificate";
inline constexpr std::string_view kDeadlineExceeded = "certificate: deadline exceeded";
inline constexpr std::string_view kKeyUnparsable = "certificate: private key cannot be parsed";
inline constexpr std::string_view kKeyTypeUnknown = "certificate: private key type is not recognised";
inline constexpr std::string_view kKeyGenerationFailed = "certificate: private key generation failed";

// The host, quoted, is not on the allow-list.
std::string notAllowed(std::string_view host);
// A validation probe for a name without a prepared challenge.
std::string noChallengeCertificate(std::string_view host);
// A challenge of a type this system does not answer.
std::string unknownChallengeType(std::string_view type);
// An http-01 request for a token with neither an answer in memory nor a
// cache entry.
inline constexpr std::string_view kChallengeCacheMiss = "certificate cache: no such entry";
inline constexpr std::string_view kChallengeCertificateFailed = "certificate: challenge certificate cannot be made";

// Cache errors: the operation, the path and what the file system said.
std::string cacheFailure(std::string_view operation, std::string_view path, int error);
std::string cacheNameRefused(std::string_view name);

// Double quotes with escapes, so that any bytes a client sent stay on one
// readable line.
std::string quote(std::string_view text);

}  // namespace onesite::certs::errors
