#pragma once
// The endpoint's TLS settings and the library context every connection of
// the endpoint is made from. Built once when serving starts; read-only
// afterwards except for the ticket key ring, which guards itself.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "certs/cert_manager.hpp"
#include "tls/ticket_keys.hpp"

namespace onesite::tls {

// tlsConfig: what start-up hands the HTTPS endpoint.
struct Config {
  certs::CertManager* certManager = nullptr;  // asked for every handshake's certificate
  std::vector<std::string> alpn;
  std::uint16_t minVersion = 0;
};

// The certificate manager's standard settings: its certificate callback and
// the ALPN list "h2", "http/1.1", "acme-tls/1".
Config standardConfig(certs::CertManager& manager);

// The endpoint's ALPN list from the configured one: HTTP/2 and HTTP/1.1 are
// both enabled, so each is appended when missing ("h2" first) and every
// other entry keeps its place.
std::vector<std::string> endpointAlpn(std::vector<std::string> configured);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TlsContext {
 public:
  // Prepares the endpoint's own copy of `config`; fails with the library's
  // error text when the context cannot be made.
  static std::unique_ptr<TlsContext> create(const Config& config, std::string& error);

  SSL_CTX* sslCtx() const { return ctx_.get(); }
  certs::CertManager& certManager() const { return *config_.certManager; }
  TicketKeyRing& ticketKeys() { return ticketKeys_; }
  bool aesHardware() const { return aesHardware_; }
  const std::vector<std::string>& alpn() const { return config_.alpn; }

 private:
  TlsContext() = default;

  Config config_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  TicketKeyRing ticketKeys_;
  bool aesHardware_ = false;
};

}  // namespace onesite::tls
