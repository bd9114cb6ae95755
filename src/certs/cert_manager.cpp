// Minimal stand-in: serves certificates found in the cache directory, with no
// checks and no issuance. Being replaced by the full manager.
#include "certs/cert_manager.hpp"

#include <openssl/pem.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

namespace onesite::certs {

struct CertManager::State {
  Settings settings;
};

CertManager::CertManager(Settings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
}
CertManager::~CertManager() = default;

namespace {
std::shared_ptr<const Certificate> load(const std::string& path, KeyType type) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  auto cert = std::make_shared<Certificate>();
  cert->keyType = type;
  cert->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    std::shared_ptr<X509> owned(x, X509_free);
    int n = i2d_X509(x, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    cert->chainDer.push_back(std::move(der));
    cert->chain.push_back(owned);
  }
  std::fclose(f);
  if (!cert->key || cert->chain.empty()) return nullptr;
  cert->leaf = cert->chain.front();
  return cert;
}
}  // namespace

boost::asio::awaitable<CertResult> CertManager::certForHandshake(HelloInfo hello) {
  std::string name = hello.serverName;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool allowed = false;
  for (const auto& n : state_->settings.allowedNames) allowed |= n == name;
  if (!allowed) co_return CertResult{nullptr, "acme/autocert: host \"" + name + "\" not configured in HostWhitelist"};
  auto cert = load(state_->settings.cacheDir + "/" + name, KeyType::ecdsaP256);
  if (!cert) co_return CertResult{nullptr, "missing certificate"};
  co_return CertResult{cert, {}};
}

}  // namespace onesite::certs
