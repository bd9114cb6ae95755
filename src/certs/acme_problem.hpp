#pragma once
// Problem documents (RFC 7807) the authority sends with an error, and their
// rendering in error texts.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::certs {

struct AcmeProblem {
  struct Subproblem {
    std::string type;
    std::string identifier;  // "dns example.com", or empty
    std::string detail;
  };
  int status = 0;    // the HTTP status, or the document's own when embedded
  std::string type;  // empty when the body was no problem document
  std::string detail;
  std::vector<Subproblem> subproblems;
};

// The problem of an error response. A body that is no problem document gives
// its text as the detail; an empty one gives no detail at all, so the
// rendering ends with the status.
AcmeProblem readProblem(int status, std::string_view body);

// A problem embedded in an order or a challenge ("error" member).
AcmeProblem readProblem(const boost::json::object& document);

// One line: "HTTP 400 urn:...:malformed: detail", then a line for each
// subproblem: "urn:...:rejectedIdentifier (dns example.com): detail".
std::string describe(const AcmeProblem& problem);

// The error type asking for a new nonce, compared without regard to case.
bool isBadNonce(const AcmeProblem& problem);

// A text from the authority made fit for one log line: control characters
// become blanks and the length is bounded.
std::string plainText(std::string_view text);

}  // namespace onesite::certs
