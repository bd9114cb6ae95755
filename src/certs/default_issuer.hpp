#pragma once
// The issuer a manager uses when its hooks name none.
#include "certs/cert_manager.hpp"

namespace onesite::certs {

// Orders certificates from the authority at settings.directoryUrl, accepting
// its terms of service as the settings say, over the system's HTTP client on
// threads of its own; challenges are answered through the manager's
// challenge store and the account key is kept in its cache. Built once, when
// the manager is; it lives as long as the returned function.
Issuer makeDefaultIssuer(const Settings& settings, CertManager& manager);

}  // namespace onesite::certs
