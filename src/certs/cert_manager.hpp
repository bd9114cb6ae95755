#pragma once
// certManager: chooses, loads, issues and renews the certificates the HTTPS
// endpoint presents. It owns all of its state and guards it itself; every
// operation may be called from any thread.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace onesite::certs {

// What certForHandshake sees of the client's hello.
struct HelloInfo {
  std::string serverName;  // exactly as sent; "" when none
  std::vector<std::string> alpn;
  std::optional<std::vector<std::uint16_t>> signatureSchemes;  // nullopt: extension absent
  std::optional<std::vector<std::uint16_t>> supportedGroups;
  std::vector<std::uint16_t> cipherSuites;
};

enum class KeyType : std::uint8_t { ecdsaP256, rsa2048 };

// A certificate ready for a handshake. Shared and immutable: a renewal makes a
// new one, and handshakes that hold the old one keep it.
struct Certificate {
  std::vector<std::vector<std::uint8_t>> chainDer;  // leaf first
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;  // parsed, leaf first
  KeyType keyType = KeyType::ecdsaP256;
};

// A certificate, or the error that fails the handshake: its text is what the
// handshake log line prints.
struct CertResult {
  std::shared_ptr<const Certificate> cert;
  std::string error;
};

struct Settings {
  std::vector<std::string> allowedNames;  // converted to ASCII when the manager is built
  bool acceptTermsOfService = true;
  std::string cacheDir;
};

class CertManager {
 public:
  explicit CertManager(Settings settings);
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The certificate for a handshake, or the error that fails it. May take up
  // to 5 minutes (an issuance); the work runs on the manager's own threads and
  // the caller's coroutine resumes on its own executor.
  boost::asio::awaitable<CertResult> certForHandshake(HelloInfo hello);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace onesite::certs
