#pragma once
// The authority's resources as the issuance reads them: the directory, an
// order and an authorisation. Each reader takes a response body and gives the
// object or the failure that says why it is unusable (CertError::issuance);
// nothing in a body can make them throw.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "certs/acme_problem.hpp"

namespace onesite::certs {

struct AcmeDirectory {
  std::string newNonce;  // may be empty
  std::string newAccount;
  std::string newOrder;
  bool hasTermsOfService = false;
};

struct AcmeOrder {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once the order is valid
  std::optional<AcmeProblem> error;
};

struct AcmeChallenge {
  std::string type;
  std::string url;  // "url", or the older "uri"
  std::string token;
  std::optional<AcmeProblem> error;
};

struct AcmeAuthorization {
  std::string status;
  std::string identifier;  // the identifier's value, e.g. the host name
  std::vector<AcmeChallenge> challenges;
};

// A directory without "newOrder" is refused: the authority does not speak
// RFC 8555. "newAccount" is required too.
Result<AcmeDirectory> readDirectory(std::string_view body);
// An order needs its status; the URLs it lists must be strings.
Result<AcmeOrder> readOrder(std::string_view body);
// An authorisation needs its status. Challenges of another shape, without a
// URL, or whose token is not base64url text are left out.
Result<AcmeAuthorization> readAuthorization(std::string_view body);

}  // namespace onesite::certs
