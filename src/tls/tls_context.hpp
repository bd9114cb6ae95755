#pragma once
// The endpoint's TLS settings and the library context every connection of
// the endpoint is made from. Built once when serving starts; read-only
// afterwards except for the ticket key ring, which guards itself.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "certs/cert_manager.hpp"
#include "tls/policy.hpp"
#include "tls/ticket_keys.hpp"

namespace onesite::tls {

// tlsConfig: what start-up hands the HTTPS endpoint.
struct Config {
  certs::CertManager* certManager = nullptr;  // asked for every handshake's certificate
  std::uint16_t minVersion = 0;
  bool hybridGroup = false;  // the X25519MLKEM768 provider is loaded (loadHybridProvider)
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

class TlsContext {
 public:
  // Prepares the endpoint's own copy of `config`; fails with the library's
  // error text when the context cannot be made.
  static Result<std::unique_ptr<TlsContext>> create(const Config& config);

  SSL_CTX* sslCtx() const { return ctx_.get(); }
  certs::CertManager& certManager() const { return *config_.certManager; }
  TicketKeyRing& ticketKeys() { return ticketKeys_; }
  const Capabilities& capabilities() const { return capabilities_; }
  // The cipher session tickets are sealed with, looked up once: the
  // library would otherwise find it again for every ticket.
  const EVP_CIPHER* ticketCipher() const { return ticketCipher_.get(); }
  // The one TLS 1.3 suite every connection starts with: the policy's usual
  // choice on this machine. A handshake planned for another sets its own.
  std::uint16_t initialSuite13() const { return initialSuite13_; }

 private:
  TlsContext() = default;

  Config config_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  TicketKeyRing ticketKeys_;
  Capabilities capabilities_;
  std::unique_ptr<EVP_CIPHER, CipherFree> ticketCipher_;
  std::uint16_t initialSuite13_ = 0;
};

}  // namespace onesite::tls
