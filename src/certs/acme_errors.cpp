/*
 * Builds the texts of issuance errors by joining strings, each starting with "acme: " so the
 * source shows in a log line. URLs, statuses and identifiers pass through quote and problem
 * objects through describe, while the `what` and `problems` arguments are inserted as given. The
 * functions share no state and can be called in any order.
 */
#include "certs/acme_errors.hpp"

#include "certs/cert_errors.hpp"

namespace onesite::certs::errors {

std::string acmeProblem(const AcmeProblem& problem) { return "acme: " + describe(problem); }

std::string acmeTransport(std::string_view method, std::string_view url, std::string_view error) {
  return "acme: " + std::string(method) + " " + quote(url) + ": " + plainText(error);
}

std::string acmeMalformed(std::string_view url, std::string_view what) {
  return "acme: unusable response from " + quote(url) + ": " + std::string(what);
}

std::string acmeDirectory(std::string_view url, std::string_view what) {
  return "acme: directory " + quote(url) + ": " + std::string(what);
}

std::string acmeChainBlockType(std::string_view type) {
  return "acme: certificate chain holds a PEM block of type " + quote(type);
}

std::string acmeNewOrderStatus(std::string_view status, std::string_view orderUrl) {
  return "acme: new order has status " + quote(status) + " (order " + quote(orderUrl) + ")";
}

std::string acmeOrderFailed(std::string_view orderUrl, std::string_view status, const AcmeProblem* problem) {
  // The status is part of the text in both cases, so a null problem still leaves a complete
  // message that ends after the quoted status.
  std::string text = "acme: order " + quote(orderUrl) + " has status " + quote(status);
  if (problem != nullptr) text += ": " + describe(*problem);
  return text;
}

std::string acmeAuthorizationInvalid(std::string_view identifier, std::string_view problems) {
  std::string text = "acme: authorization error for " + quote(identifier);
  // Without this test an empty list would leave the text ending in a dangling ": ".
  if (!problems.empty()) text += ": " + std::string(problems);
  return text;
}

std::string acmeNoViableChallenge(std::string_view authorizationUrl, std::string_view host) {
  return "acme: authorization " + quote(authorizationUrl) + " for " + quote(host) +
         " cannot be satisfied: no viable challenge type";
}

// `what` is the noun before the URL: "order" gives "acme: order", the quoted URL, then "has
// status" and the quoted status.
std::string acmeUnexpectedStatus(std::string_view what, std::string_view status, std::string_view url) {
  return "acme: " + std::string(what) + " " + quote(url) + " has status " + quote(status);
}

}  // namespace onesite::certs::errors
