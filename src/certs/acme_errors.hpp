#pragma once
// The texts of issuance errors. A failed first issuance reaches the handshake
// log line with them, so each names the authority's URL or problem where
// there is one.
#include <string>
#include <string_view>

#include "certs/acme_problem.hpp"

namespace onesite::certs::errors {

inline constexpr std::string_view kAccountKeyInvalid = "acme: the account key found in the cache is invalid";
inline constexpr std::string_view kRequestUnsigned = "acme: the request cannot be signed with the account key";
inline constexpr std::string_view kCsrFailed = "acme: the certificate request cannot be built";
inline constexpr std::string_view kChainTooBig = "acme: certificate chain too big";
inline constexpr std::string_view kChainTooLong = "acme: certificate chain too long";
inline constexpr std::string_view kChainEmpty = "acme: certificate chain empty";
inline constexpr std::string_view kChainUnreadable = "acme: certificate chain is not PEM text of certificates";

// The authority answered with a problem (or a body that is none).
std::string acmeProblem(const AcmeProblem& problem);
// A request that got no answer: name resolution, connection, TLS.
std::string acmeTransport(std::string_view method, std::string_view url, std::string_view error);
// A body the issuance cannot use: not JSON, wrong member types, too large,
// a header missing.
std::string acmeMalformed(std::string_view url, std::string_view what);
// The directory at `url` could not be used.
std::string acmeDirectory(std::string_view url, std::string_view what);
std::string acmeChainBlockType(std::string_view type);
std::string acmeNewOrderStatus(std::string_view status, std::string_view orderUrl);
std::string acmeOrderFailed(std::string_view orderUrl, std::string_view status, const AcmeProblem* problem);
// The problems of the authorisation's challenges, joined by "; ".
std::string acmeAuthorizationInvalid(std::string_view identifier, std::string_view problems);
std::string acmeNoViableChallenge(std::string_view authorizationUrl, std::string_view host);
std::string acmeUnexpectedStatus(std::string_view what, std::string_view status, std::string_view url);

}  // namespace onesite::certs::errors
