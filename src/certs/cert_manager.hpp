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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "certs/cache_access.hpp"
#include "certs/key_type.hpp"

namespace onesite::certs {

class ChallengeStore;

// The production directory of the Let's Encrypt certificate authority.
inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// What certForHandshake sees of the client's hello.
struct HelloInfo {
  std::string serverName;  // exactly as sent; "" when none
  std::vector<std::string> alpn;
  std::optional<std::vector<std::uint16_t>> signatureSchemes;  // nullopt: extension absent
  std::optional<std::vector<std::uint16_t>> supportedGroups;
  std::vector<std::uint16_t> cipherSuites;
};

// A certificate ready for a handshake. Shared and immutable: a renewal makes a
// new one, and handshakes that hold the old one keep it.
struct Certificate {
  std::vector<std::vector<std::uint8_t>> chainDer;  // leaf first
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;  // parsed, leaf first
  KeyType keyType = KeyType::ecdsaP256;
};

// A certificate, or the failure that fails the handshake: its text is what the
// handshake log line prints. A success without a certificate means there is
// none to serve.
using CertResult = Result<std::shared_ptr<const Certificate>>;

struct Settings {
  std::vector<std::string> allowedNames;  // converted to ASCII when the manager is built
  std::string cacheDir;
  // The certificate authority's ACME directory.
  std::string directoryUrl{kLetsEncryptDirectory};
};

// One order for a slot: the host name, the slot's key (the certificate must be
// for it) and the handshake's time bound.
struct IssueRequest {
  std::string host;
  KeyType keyType = KeyType::ecdsaP256;
  std::shared_ptr<EVP_PKEY> key;
  Deadline deadline;
};

// Obtains a certificate for a request, for a first issuance or a renewal.
// The chain it returns (chainDer, chain and leaf of the result; its key and
// keyType are set by the manager) has passed checkCertificate with the
// request's key. Runs on the manager's workers; the manager stops waiting
// for it at the deadline.
using Issuer = std::function<boost::asio::awaitable<CertResult>(IssueRequest)>;

// What the manager takes from its surroundings. The defaults are the
// production ones; tests replace them so nothing waits on real time or a real
// certificate authority.
struct Hooks {
  // The wall clock that certificate validity is judged by.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // The clock of the one-minute pause after a failed first issuance.
  std::function<std::chrono::steady_clock::time_point()> monotonicClock;
  // Waits until the wall clock reaches the moment, at once when it has
  // passed: the renewal timers. The default is a real timer on the calling
  // coroutine's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::system_clock::time_point)> sleepUntil;
  // Orders certificates; without one the manager's own ACME client does
  // (default_issuer.hpp).
  Issuer issuer;
  // How long one handshake may spend on its certificate, issuance included.
  std::chrono::steady_clock::duration handshakeBound = std::chrono::minutes(5);
  // How long one renewal attempt may take, its order included.
  std::chrono::steady_clock::duration renewalBound = std::chrono::minutes(10);
};

class CertManager final : public CacheAccess {
 public:
  explicit CertManager(Settings settings, Hooks hooks = {});
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The certificate for a handshake, or the error that fails it. May take up
  // to 5 minutes (an issuance); the work runs on the manager's own threads and
  // the caller's coroutine resumes on its own executor. A slot already in
  // memory is answered at once, without leaving the caller's thread.
  boost::asio::awaitable<CertResult> certForHandshake(HelloInfo hello);

  // The allowed names in ASCII form; names that failed conversion are gone.
  const std::vector<std::string>& allowedNames() const;

  // Cache entries by name (cache_names.hpp). Each returns at the deadline at
  // the latest, while the file work it started finishes on its own; a write
  // whose deadline has passed leaves the entry as it was. Names that would
  // leave the cache directory are refused.
  boost::asio::awaitable<CacheRead> readCache(std::string name, Deadline deadline) override;
  boost::asio::awaitable<Result<>> writeCache(std::string name, std::string bytes, Deadline deadline) override;
  boost::asio::awaitable<Result<>> deleteCache(std::string name, Deadline deadline) override;

  // The challenge answers of the issuances in flight (http-01 and
  // tls-alpn-01), shared by port 80, validation probes and the ACME client.
  ChallengeStore& challenges();

  // The manager's worker threads, for blocking work (files, key generation,
  // outbound requests) that must stay off the event loops.
  boost::asio::any_io_executor workers();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace onesite::certs
