// The library's callbacks: where the policy's choices become the library's
// configuration for one handshake. Each finds its engine through the
// connection object and works on that engine's handshake state only; the
// ticket key ring is the one thing shared between connections.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "tls/handshake_state.hpp"
#include "tls/openssl_names.hpp"
#include "tls/tls_context.hpp"
#include "tls/tls_session.hpp"

namespace onesite::tls {

namespace {

constexpr long kSessionMaxAge = 7 * 24 * 60 * 60;
constexpr std::uint8_t kTicketFlagExtendedMasterSecret = 1;

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

KeyType keyTypeOf(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? KeyType::rsa2048 : KeyType::ecdsaP256;
}

certs::HelloInfo helloInfo(const ClientHello& h) {
  certs::HelloInfo info;
  info.serverName = h.serverName;
  info.alpn = h.alpn;
  if (h.hasSignatureAlgorithms) info.signatureSchemes = h.signatureSchemes;
  if (h.hasSupportedGroups) info.supportedGroups = h.supportedGroups;
  info.cipherSuites = h.cipherSuites;
  return info;
}

bool offersPskDheKe(const ClientHello& h) {
  return h.hasPskModes && std::find(h.pskModes.begin(), h.pskModes.end(), kPskDheKe) != h.pskModes.end();
}

const SSL_CIPHER* cipherByCode(SSL* ssl, std::uint16_t code) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  return SSL_CIPHER_find(ssl, bytes);
}

bool setMacKey(EVP_MAC_CTX* mac, const TicketKey& key) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_init(mac, key.hmacKey.data(), key.hmacKey.size(), params) == 1;
}

}  // namespace

struct TlsSession::Callbacks {
  static TlsSession& of(SSL* ssl) { return *static_cast<TlsSession*>(SSL_get_app_data(ssl)); }
  static TlsContext& contextOf(SSL* ssl) { return of(ssl).context_; }

  static int failHello(Handshake& h, Failure f, int* al) {
    *al = alertOf(f).value_or(alert::internalError);
    h.decided = std::move(f);
    return SSL_CLIENT_HELLO_ERROR;
  }

  static void askForCertificate(Handshake& h) {
    h.certRequest = helloInfo(h.hello());
    h.cert = Handshake::Cert::asked;
  }

  // The certificate to serve, or its failure: the manager's error, or no
  // certificate at all.
  static Result<const certs::Certificate*> usableCertificate(const Handshake& h) {
    if (!h.certResult) return alertFailure(alert::internalError, h.certResult.error().text);
    const certs::Certificate* cert = h.certResult->get();
    if (cert && cert->key && cert->leaf) return cert;
    return alertFailure(alert::unrecognizedName, "tls: no certificates configured");
  }

  static bool useCertificate(SSL* ssl, const certs::Certificate& cert) {
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    if (!chain) return false;
    for (std::size_t i = 1; i < cert.chain.size(); ++i)
      if (!sk_X509_push(chain.get(), cert.chain[i].get())) return false;
    // The chain goes out as the manager returned it; the library copies it.
    return SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain.get(), 1) == 1;
  }

  // What holds for the whole handshake once the first hello is planned.
  static bool applyPlan(SSL* ssl, const TlsContext& context, const Handshake& h) {
    const HelloPlan& p = h.plan;
    // The version range stays TLS 1.2 to 1.3: the library picks what the
    // policy picked (the highest the client offers), and a TLS 1.2
    // ServerHello carries the downgrade sentinel only while 1.3 is enabled.
    if (p.version == kTls13) {
      // One suite and one group: a HelloRetryRequest follows exactly when
      // the client sent no share for that group. The connection starts with
      // the context's one suite.
      if (p.suite13 != context.initialSuite13() &&
          SSL_set_ciphersuites(ssl, std::string(suiteName(p.suite13)).c_str()) != 1)
        return false;
      if (SSL_set1_groups_list(ssl, std::string(groupName(p.group13)).c_str()) != 1) return false;
      return SSL_set_num_tickets(ssl, offersPskDheKe(h.hello()) ? 1 : 0) == 1;
    }
    if (p.group12 != 0 && SSL_set1_groups_list(ssl, std::string(groupName(p.group12)).c_str()) != 1) return false;
    return true;
  }

  // TLS 1.2 with the certificate known: the suite the policy picks leads the
  // list; the other suites that fit stay behind it only so that a ticket for
  // one of them can still resume.
  static Result<> applyCertificate12(SSL* ssl, Handshake& h) {
    Result<const certs::Certificate*> usable = usableCertificate(h);
    if (!usable) return usable.error();
    const certs::Certificate& cert = **usable;
    KeyType key = keyTypeOf(cert.key.get());
    Result<std::uint16_t> suite = chooseSuite12(h.hello(), h.plan, key);
    if (!suite) return suite.error();
    Result<std::uint16_t> scheme = chooseSignatureScheme(h.hello(), kTls12, key);
    if (!scheme) return scheme.error();
    std::string list(suiteName(*suite));
    for (std::uint16_t s : kEnabledSuites12)
      if (s != *suite && suiteFits12(h.hello(), h.plan, key, s)) list.append(":").append(suiteName(s));
    if (SSL_set_cipher_list(ssl, list.c_str()) != 1 ||
        SSL_set1_sigalgs_list(ssl, std::string(signatureSchemeName(*scheme)).c_str()) != 1 ||
        !useCertificate(ssl, cert))
      return localFailure(alert::internalError);
    return {};
  }

  static int clientHello(SSL* ssl, int* al, void*) {
    TlsSession& s = of(ssl);
    if (!s.hs_) {
      // A ClientHello on an established connection: renegotiation is never
      // performed.
      *al = alert::unexpectedMessage;
      return SSL_CLIENT_HELLO_ERROR;
    }
    Handshake& h = *s.hs_;
    if (!h.first) return failHello(h, helloDecodeFailure(), al);
    if (!h.planned) {
      s.context_.ticketKeys().refresh(std::chrono::system_clock::now());
      Result<HelloPlan> plan = planHandshake(*h.first, s.context_.capabilities());
      if (!plan) return failHello(h, std::move(plan.error()), al);
      h.plan = std::move(*plan);
      h.planned = true;
      if (!applyPlan(ssl, s.context_, h)) return failHello(h, localFailure(alert::internalError), al);
    }
    if (h.plan.version == kTls13) return SSL_CLIENT_HELLO_SUCCESS;
    // TLS 1.2 asks for the certificate on every handshake, resumed or not,
    // because the suite and the resumption both depend on its key.
    switch (h.cert) {
      case Handshake::Cert::notAsked:
        if (auto r = checkBeforeCertificate(h.hello(), h.plan); !r) return failHello(h, r.error(), al);
        askForCertificate(h);
        return SSL_CLIENT_HELLO_RETRY;
      case Handshake::Cert::asked:
        return SSL_CLIENT_HELLO_RETRY;
      case Handshake::Cert::ready:
        break;
    }
    if (!h.certApplied) {
      if (auto r = applyCertificate12(ssl, h); !r) return failHello(h, r.error(), al);
      h.certApplied = true;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // TLS 1.3 only: called after the resumption decision, so a resumed
  // handshake never asks for a certificate. With a HelloRetryRequest the
  // library settles the certificate while it answers the first hello and
  // keeps it for the second, so the certificate is asked for then, with the
  // first hello's fields; the second hello may not change any of them.
  static int certificate(SSL* ssl, void*) {
    TlsSession& s = of(ssl);
    if (!s.hs_) return 1;
    Handshake& h = *s.hs_;
    if (!h.planned || h.plan.version != kTls13 || h.certApplied) return 1;
    if (SSL_session_reused(ssl) == 1) return 1;
    switch (h.cert) {
      case Handshake::Cert::notAsked:
        if (auto r = checkBeforeCertificate(h.hello(), h.plan); !r) {
          h.decided = r.error();
          return 0;
        }
        askForCertificate(h);
        return -1;
      case Handshake::Cert::asked:
        return -1;
      case Handshake::Cert::ready:
        break;
    }
    Result<const certs::Certificate*> usable = usableCertificate(h);
    if (!usable) {
      h.decided = std::move(usable.error());
      return 0;
    }
    const certs::Certificate& cert = **usable;
    Result<std::uint16_t> scheme = chooseSignatureScheme(h.hello(), kTls13, keyTypeOf(cert.key.get()));
    if (!scheme) {
      h.decided = std::move(scheme.error());
      return 0;
    }
    if (SSL_set1_sigalgs_list(ssl, std::string(signatureSchemeName(*scheme)).c_str()) != 1 ||
        !useCertificate(ssl, cert)) {
      h.decided = localFailure(alert::internalError);
      return 0;
    }
    h.certApplied = true;
    return 1;
  }

  static int alpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                  void*) {
    TlsSession& s = of(ssl);
    if (!s.hs_ || s.hs_->plan.alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
    const std::string& want = s.hs_->plan.alpn;
    for (unsigned i = 0; i < inLen;) {
      unsigned len = in[i];
      if (i + 1 + len > inLen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outLen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // Tickets are sealed under the ring's newest key with a fresh random IV,
  // authenticated with HMAC-SHA256, and opened under any key the ring still
  // holds. The cipher is AES-128 in CBC mode, not counter mode: the library's
  // ticket writer fails with any cipher whose final step yields no bytes,
  // which is every stream mode (docs/tls.md).
  static int ticketKey(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                       int encrypt) {
    TlsContext& context = contextOf(ssl);
    TicketKeyRing& ring = context.ticketKeys();
    if (encrypt) {
      std::optional<TicketKey> key = ring.newest();
      if (!key || RAND_bytes(iv, 16) != 1) return 0;
      std::memcpy(name, key->name.data(), key->name.size());
      if (EVP_EncryptInit_ex(cipher, context.ticketCipher(), nullptr, key->aesKey.data(), iv) != 1) return -1;
      return setMacKey(mac, *key) ? 1 : -1;
    }
    std::optional<TicketKey> key = ring.find(std::span<const std::uint8_t, 16>(name, 16));
    if (!key) return 0;
    if (EVP_DecryptInit_ex(cipher, context.ticketCipher(), nullptr, key->aesKey.data(), iv) != 1) return -1;
    return setMacKey(mac, *key) ? 1 : -1;
  }

  // The one fact a ticket needs beyond what the library seals in it.
  static int ticketGenerate(SSL* ssl, void*) {
    TlsSession& s = of(ssl);
    std::uint8_t flags = 0;
    if (s.hs_ && s.hs_->first && s.hs_->hello().hasExtendedMasterSecret) flags |= kTicketFlagExtendedMasterSecret;
    return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), &flags, 1);
  }

  static SSL_TICKET_RETURN ticketDecrypt(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                         SSL_TICKET_STATUS status, void*) {
    TlsSession& s = of(ssl);
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_IGNORE_RENEW;
    if (!s.hs_ || !s.hs_->planned) return SSL_TICKET_RETURN_IGNORE_RENEW;
    Handshake& h = *s.hs_;
    const ClientHello& hello = h.hello();
    int version = SSL_SESSION_get_protocol_version(session);
    long age = static_cast<long>(std::time(nullptr)) - SSL_SESSION_get_time(session);
    const SSL_CIPHER* cipher = SSL_SESSION_get0_cipher(session);
    if (!cipher || age > kSessionMaxAge || age < 0) return SSL_TICKET_RETURN_IGNORE_RENEW;
    auto suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));

    if (h.plan.version == kTls13) {
      if (version != TLS1_3_VERSION || !offersPskDheKe(hello)) return SSL_TICKET_RETURN_IGNORE_RENEW;
      const SSL_CIPHER* chosen = cipherByCode(ssl, h.plan.suite13);
      if (!chosen || SSL_CIPHER_get_handshake_digest(chosen) != SSL_CIPHER_get_handshake_digest(cipher))
        return SSL_TICKET_RETURN_IGNORE_RENEW;
      // Resumed or not, a TLS 1.3 handshake ends with one new ticket.
      return SSL_TICKET_RETURN_USE_RENEW;
    }

    if (version != TLS1_2_VERSION || !h.certResult || !*h.certResult) return SSL_TICKET_RETURN_IGNORE_RENEW;
    if (!suiteFits12(hello, h.plan, keyTypeOf((*h.certResult)->key.get()), suite))
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    const void* data = nullptr;
    size_t len = 0;
    SSL_SESSION_get0_ticket_appdata(session, const_cast<void**>(&data), &len);
    bool sessionEms = len == 1 && (*static_cast<const std::uint8_t*>(data) & kTicketFlagExtendedMasterSecret);
    if (sessionEms && !hello.hasExtendedMasterSecret) {
      h.decided = silentFailure("tls: session supported extended_master_secret but client does not");
      return SSL_TICKET_RETURN_ABORT;
    }
    if (!sessionEms && hello.hasExtendedMasterSecret) return SSL_TICKET_RETURN_IGNORE_RENEW;
    // A resumed TLS 1.2 handshake always gets a new ticket.
    return SSL_TICKET_RETURN_USE_RENEW;
  }

  static void info(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_ALERT)) return;
    TlsSession& s = of(const_cast<SSL*>(ssl));
    if (!s.hs_) return;
    auto code = static_cast<std::uint8_t>(ret & 0xff);
    if (where & SSL_CB_WRITE) s.hs_->alertSent = code;
    else s.hs_->alertReceived = code;
  }
};

void TlsSession::installCallbacks(SSL_CTX* ctx) {
  SSL_CTX_set_client_hello_cb(ctx, &Callbacks::clientHello, nullptr);
  SSL_CTX_set_cert_cb(ctx, &Callbacks::certificate, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &Callbacks::alpn, nullptr);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &Callbacks::ticketKey);
  SSL_CTX_set_session_ticket_cb(ctx, &Callbacks::ticketGenerate, &Callbacks::ticketDecrypt, nullptr);
  SSL_CTX_set_info_callback(ctx, &Callbacks::info);
}

}  // namespace onesite::tls
