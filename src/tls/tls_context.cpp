#include "tls/tls_context.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tls/openssl_names.hpp"
#include "tls/tls_session.hpp"

namespace onesite::tls {

namespace {

constexpr long kTicketLifetime = 7 * 24 * 60 * 60;

std::string libraryError(const char* what) {
  unsigned long e = ERR_get_error();
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::create(const Config& config) {
  std::unique_ptr<TlsContext> c(new TlsContext());
  c->config_ = config;
  c->capabilities_ = Capabilities{hasAesHardware(), config.hybridGroup};

  c->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = c->ctx_.get();
  if (!ctx) {
    return Failure{Fault::library, libraryError("tls context")};
  }
  // The context fixes what holds for every handshake; the ClientHello
  // callback narrows each one to the policy's choices.
  std::uint16_t minVersion = std::max<std::uint16_t>(config.minVersion, kTls12);
  if (!SSL_CTX_set_min_proto_version(ctx, minVersion) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    return Failure{Fault::library, libraryError("tls versions")};
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_ENCRYPT_THEN_MAC |
                               SSL_OP_ENABLE_MIDDLEBOX_COMPAT |
                               // A renegotiating ClientHello must reach the
                               // ClientHello callback, which refuses it with
                               // unexpected_message instead of a warning.
                               SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // The chain goes out exactly as the certificate manager returned it.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // Idle connections give their record buffers back: an idle keep-alive
  // connection would otherwise hold about 33 KB.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(ctx, kTicketLifetime);
  SSL_CTX_set_max_early_data(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Every connection copies the context's suite lists (twice), where the
  // copies stay for its whole life (of the default lists, about 1 KB), and a
  // TLS 1.3 handshake that replaces its own list by the planned suite
  // rebuilds and sorts the whole list. So the context holds no more than the
  // TLS 1.2 suites the policy can choose (a TLS 1.2 handshake sets its own
  // list anyway) and, for TLS 1.3, only the suite the policy picks for most
  // clients here, which a handshake planned for it then keeps as it is.
  c->initialSuite13_ = usualSuite13(c->capabilities_);
  std::string list12;
  for (std::uint16_t s : kEnabledSuites12) list12.append(list12.empty() ? "" : ":").append(suiteName(s));
  if (SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, std::string(suiteName(c->initialSuite13_)).c_str()) != 1) {
    return Failure{Fault::library, libraryError("tls suites")};
  }
  c->ticketCipher_.reset(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  if (!c->ticketCipher_) {
    return Failure{Fault::library, libraryError("tls ticket cipher")};
  }
  TlsSession::installCallbacks(ctx);
  return c;
}

}  // namespace onesite::tls
