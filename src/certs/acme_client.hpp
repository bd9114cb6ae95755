#pragma once
// The ACME client: registers the account once per process, orders a
// certificate for one host name and key, has the authority validate the name
// through the challenge store, finalises the order with a certificate
// request and downloads the chain. Errors are texts for the handshake log.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "certs/acme_transport.hpp"
#include "certs/cache_access.hpp"
#include "certs/cert_manager.hpp"
#include "certs/challenges.hpp"

namespace onesite::certs {

// Time as the client sees it. Production waits on real timers; tests replace
// it so back-off and polling run without waiting.
struct AcmeClock {
  // The clock that deadlines are measured on.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The wall clock, for Retry-After given as an HTTP date.
  std::function<std::chrono::system_clock::time_point()> wallNow;
  // Suspends the calling coroutine for the given time (or until the deadline
  // has passed, whichever is first).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

struct AcmeSettings {
  std::string directoryUrl{kLetsEncryptDirectory};
};

class AcmeClient {
 public:
  // `blocking` runs the transport's calls (and key generation); the clock
  // defaults to the real one when its members are empty.
  AcmeClient(AcmeSettings settings, std::shared_ptr<HttpTransport> transport, CacheAccess& cache,
             ChallengeSetup& challenges, boost::asio::any_io_executor blocking, AcmeClock clock = {});
  ~AcmeClient();
  AcmeClient(const AcmeClient&) = delete;
  AcmeClient& operator=(const AcmeClient&) = delete;

  // One certificate for request.host and request.key, within
  // request.deadline. The result's chain (chainDer, chain, leaf) has passed
  // the certificate checks with that key; on failure its error says why.
  boost::asio::awaitable<CertResult> issueCertificate(IssueRequest request);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the deactivation tasks
};

}  // namespace onesite::certs
