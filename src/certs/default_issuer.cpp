#include "certs/default_issuer.hpp"

#include "certs/cert_errors.hpp"

namespace onesite::certs {

namespace {

boost::asio::awaitable<CertResult> issuanceUnavailable(IssueRequest) {
  co_return CertResult{nullptr, std::string(errors::kIssuanceUnavailable)};
}

}  // namespace

Issuer makeDefaultIssuer(const Settings&, CertManager&) { return issuanceUnavailable; }

}  // namespace onesite::certs
