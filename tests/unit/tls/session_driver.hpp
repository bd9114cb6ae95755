#pragma once
// Runs the engine without a socket or a certificate manager: the client's
// bytes go in, the certificate is handed over when the engine asks for it,
// and the server's bytes come out.
#include <memory>
#include <span>
#include <string>

#include "tls/tls_context.hpp"
#include "tls/tls_session.hpp"
#include "unit/certs/cert_factory.hpp"
#include "unit/tls/hello_builder.hpp"

namespace onesite::tls::test {

// One context for every session of the process, with no certificate
// manager: the driver answers for it. The first call decides whether the
// hybrid group is offered (its provider must be loaded by then).
inline TlsContext& driverContext(bool hybridGroup = false) {
  static std::unique_ptr<TlsContext> context = [hybridGroup] {
    Config config;
    config.hybridGroup = hybridGroup;
    return std::move(*TlsContext::create(config));
  }();
  return *context;
}

// A certificate for example.com with a P-256 key, made once.
inline const certs::CertResult& driverCertificate() {
  static const certs::CertResult result = [] {
    auto key = certs::testing::testKey(certs::KeyType::ecdsaP256);
    auto cert = certs::testing::certFor("example.com", key.get());
    cert->key = key;
    cert->keyType = certs::KeyType::ecdsaP256;
    return certs::CertResult(cert);
  }();
  return result;
}

struct SessionDriver {
  TlsSession session{driverContext()};
  TlsSession::Step step = TlsSession::Step::needInput;
  // What the engine gets when it asks; driverCertificate() when null.
  const certs::CertResult* certificate = nullptr;

  // Gives the engine the client's bytes and runs the handshake as far as
  // they allow; the certificate is there at once whenever it is asked for.
  TlsSession::Step handshake(std::span<const std::uint8_t> bytes) {
    session.receive(bytes);
    for (;;) {
      step = session.advance();
      if (step != TlsSession::Step::needCertificate) return step;
      session.provideCertificate(certificate ? *certificate : driverCertificate());
    }
  }

  // What the server has sent since the last call.
  Bytes output() {
    std::span<const std::uint8_t> out = session.pendingOutput();
    Bytes bytes(out.begin(), out.end());
    session.consumeOutput(out.size());
    return bytes;
  }

  // Runs a client (start() and receive() as Tls12Client has them) against
  // the engine until both sides are done with the handshake.
  template <typename Client>
  bool connect(Client& client) {
    Bytes toServer = client.start();
    for (int round = 0; round < 8; ++round) {
      handshake(toServer);
      Bytes toClient = output();
      toServer = client.receive(toClient);
      if (step == TlsSession::Step::failed || client.failed()) return false;
      if (step == TlsSession::Step::established && client.established()) return true;
    }
    return false;
  }
};

}  // namespace onesite::tls::test
