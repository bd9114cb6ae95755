#pragma once
// The port-80 handler: answers the certificate authority's http-01 requests
// below the challenge path and hands every other request, unchanged, to the
// site's handler.
#include <memory>

#include "certs/cert_manager.hpp"
#include "http/handler.hpp"

namespace onesite::certs {

// Also tells the manager that http-01 challenges can be answered from now on.
// The router keeps references to both; they must outlive it.
std::unique_ptr<http::Handler> challengeRouter(CertManager& manager, http::Handler& fallback);

}  // namespace onesite::certs
