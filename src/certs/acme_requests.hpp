#pragma once
// Requests to the authority: JWS-signed POSTs with nonces from the pool, the
// directory fetch, and the rules for repeating a refused request.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "certs/acme_client.hpp"
#include "certs/acme_objects.hpp"
#include "certs/acme_transport.hpp"
#include "certs/jws.hpp"
#include "certs/nonce_pool.hpp"

namespace onesite::certs {

// The most of a JSON body (directory, order, authorisation, problem) that is
// read; far above what any of them holds for one name.
inline constexpr std::size_t kJsonBodyLimit = 256 * 1024;

// The account and what every request made for it shares. The URL is empty
// until registration has given it.
struct AcmeAccount {
  AccountKey key;
  std::string url;  // the key identifier of every request after registration
  std::string directoryUrl;
  AcmeDirectory directory;
  NoncePool nonces;
};

// The statuses a request accepts (at most three; 0 is no status).
struct AcmeExpect {
  int first = 0, second = 0, third = 0;
  bool has(int status) const { return status > 0 && (status == first || status == second || status == third); }
};

// An accepted response, or the error text that ends the request.
struct AcmeReply {
  std::optional<HttpResponse> response;
  std::string error;
  bool timedOut = false;  // the time bound ended, or would before the next try
};

class AcmeRequests {
 public:
  AcmeRequests(std::shared_ptr<HttpTransport> transport, boost::asio::any_io_executor blocking, AcmeClock clock);

  // GET of the account's directory URL, expecting 200.
  boost::asio::awaitable<AcmeReply> getDirectory(std::shared_ptr<AcmeAccount> account, Deadline deadline);

  // POST of `payload` (JSON text; empty for a POST-as-GET) as a JWS signed
  // with the account key: with the account URL as "kid", or the "jwk" while
  // the account has no URL yet. A refused request is repeated by the rules
  // of RFC 8555 clients (bad nonce, rate limits, server errors) until the
  // deadline; other refusals and transport failures end it at once.
  boost::asio::awaitable<AcmeReply> post(std::shared_ptr<AcmeAccount> account, std::string url, std::string payload,
                                         AcmeExpect expect, Deadline deadline,
                                         std::size_t maxBody = kJsonBodyLimit);

  const AcmeClock& clock() const { return clock_; }

 private:
  struct Step;
  boost::asio::awaitable<AcmeReply> repeat(std::shared_ptr<AcmeAccount> account, HttpRequest request,
                                           AcmeExpect expect, Deadline deadline, std::size_t maxBody);
  boost::asio::awaitable<Step> attempt(std::shared_ptr<AcmeAccount> account, HttpRequest request,
                                       AcmeExpect expect, Deadline deadline, std::size_t maxBody);
  boost::asio::awaitable<Step> freshNonce(std::shared_ptr<AcmeAccount> account, std::string requestUrl,
                                          Deadline deadline);
  boost::asio::awaitable<HttpOutcome> send(HttpRequest request, Deadline deadline, std::size_t maxBody);

  std::shared_ptr<HttpTransport> transport_;
  boost::asio::any_io_executor blocking_;
  AcmeClock clock_;
};

}  // namespace onesite::certs
