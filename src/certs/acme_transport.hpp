#pragma once
// Outbound HTTP for the ACME client. The transport is blocking: the client
// calls it on threads of its own, never on an event loop. Production uses
// libcurl (curl_transport.hpp); tests script the authority's answers.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

struct HttpRequest {
  std::string method;       // "GET", "HEAD" or "POST"
  std::string url;
  std::string contentType;  // sent when not empty
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;
  bool bodyTooLarge = false;  // the body went past the caller's limit; `body` holds only the start

  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A response, or the transport failure (name resolution, connection, TLS,
// the deadline) that kept one from arriving.
struct HttpOutcome {
  std::optional<HttpResponse> response;
  std::string error;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and returns by the deadline at the latest. At most
  // maxBody bytes of the response body are kept; a longer body sets
  // bodyTooLarge and need not be read to its end.
  virtual HttpOutcome send(const HttpRequest& request, Deadline deadline, std::size_t maxBody) = 0;
};

}  // namespace onesite::certs
