#pragma once
// The production transport: libcurl, blocking, one request per call.
#include <memory>
#include <string>
#include <string_view>

#include "certs/acme_transport.hpp"

namespace onesite::certs {

// What every request to the authority says it is: the certificate manager's
// product token, then the ACME client's name and version.
inline constexpr std::string_view kAcmeUserAgent = "onesite-certmanager onesite-acme/1.0";

// Proxies come from HTTPS_PROXY / https_proxy (https URLs), HTTP_PROXY /
// http_proxy (http URLs) and NO_PROXY / no_proxy, read once here, upper case
// first. SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the trusted roots'
// file and directory; otherwise the system's roots are trusted. The peer's
// certificate and host name are always verified, redirects are not followed,
// and each request ends by its deadline.
std::shared_ptr<HttpTransport> makeCurlTransport(std::string userAgent);

}  // namespace onesite::certs
