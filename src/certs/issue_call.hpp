#pragma once
// One call of the issuer, bounded by the request's deadline.
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

// Runs the issuer in a task of its own on the caller's executor and waits for
// it until the request's deadline ("deadline exceeded" after that). A
// certificate it returns comes back with the request's key and key type and
// its chain parsed; a throwing issuer is a failure like any other. `finished`,
// when given, runs as the issuer's task ends, also when the wait has given up
// on it earlier.
boost::asio::awaitable<CertResult> callIssuer(const Issuer& issuer, IssueRequest request,
                                              std::function<void()> finished = {});

}  // namespace onesite::certs
