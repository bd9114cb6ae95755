#include "certs/default_issuer.hpp"

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "certs/acme_client.hpp"
#include "certs/challenges.hpp"
#include "certs/curl_transport.hpp"

namespace onesite::certs {

namespace {

// The ACME client with the threads its blocking network calls run on. The
// pool is stopped and joined before the client goes, so no call outlives it.
struct DefaultClient {
  boost::asio::thread_pool network{4};
  AcmeClient acme;

  DefaultClient(const Settings& settings, CertManager& manager)
      : acme(AcmeSettings{settings.directoryUrl},
             makeCurlTransport(std::string(kAcmeUserAgent)), manager, manager.challenges(),
             network.get_executor()) {}
  ~DefaultClient() {
    network.stop();
    network.join();
  }
};

}  // namespace

Issuer makeDefaultIssuer(const Settings& settings, CertManager& manager) {
  auto client = std::make_shared<DefaultClient>(settings, manager);
  return [client](IssueRequest request) { return client->acme.issueCertificate(std::move(request)); };
}

}  // namespace onesite::certs
