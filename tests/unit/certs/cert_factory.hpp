#pragma once
// Keys and certificates made on the spot with OpenSSL for the certificate
// tests, and the cache-entry text an operator would place.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certs/cert_errors.hpp"
#include "certs/cert_manager.hpp"
#include "certs/key_gen.hpp"
#include "certs/openssl_ptr.hpp"
#include "certs/pem_blocks.hpp"
#include "support/result_text.hpp"

namespace onesite::certs::testing {

using std::chrono::system_clock;
using Der = std::vector<std::uint8_t>;

// Keys are reused by number: RSA generation is slow under the sanitizers.
inline std::shared_ptr<EVP_PKEY> testKey(KeyType type, int number = 0) {
  static std::map<std::pair<KeyType, int>, std::shared_ptr<EVP_PKEY>> keys;
  std::shared_ptr<EVP_PKEY>& key = keys[{type, number}];
  if (!key) key = generateKey(type);
  return key;
}

inline std::shared_ptr<EVP_PKEY> ed25519Key() {
  return sharePkey(UniquePkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
}

struct CertOptions {
  std::vector<std::string> dnsNames{"example.com"};
  std::string commonName;
  system_clock::time_point notBefore = system_clock::now() - std::chrono::hours(1);
  system_clock::time_point notAfter = system_clock::now() + std::chrono::hours(24 * 90);
  // ASN.1 times such as "99991231235959Z" that replace the two above: they
  // reach years the clock cannot hold.
  std::string notBeforeText, notAfterText;
  std::vector<std::string> issuerOrganisations{"Test Authority"};
};

inline CertOptions forNames(std::vector<std::string> names) {
  CertOptions options;
  options.dnsNames = std::move(names);
  return options;
}

// A certificate for `subject`'s public key, signed by `signer` (itself when
// null); the issuer name carries the given organisations.
inline std::shared_ptr<X509> makeCert(EVP_PKEY* subject, const CertOptions& options, EVP_PKEY* signer = nullptr) {
  if (signer == nullptr) signer = EVP_PKEY_get_base_id(subject) == EVP_PKEY_ED25519 ? testKey(KeyType::ecdsaP256).get() : subject;
  UniqueX509 cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), system_clock::to_time_t(options.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), system_clock::to_time_t(options.notAfter));
  for (auto [text, time] : {std::pair{&options.notBeforeText, X509_getm_notBefore(cert.get())},
                             std::pair{&options.notAfterText, X509_getm_notAfter(cert.get())}})
    if (!text->empty() && ASN1_TIME_set_string(time, text->c_str()) != 1) return nullptr;
  X509_set_pubkey(cert.get(), subject);

  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  for (const std::string& org : options.issuerOrganisations)
    X509_NAME_add_entry_by_NID(issuer, NID_organizationName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_NID(issuer, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"),
                             -1, -1, 0);
  if (!options.commonName.empty())
    X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);
  if (!options.dnsNames.empty()) {
    std::string names;
    for (const std::string& name : options.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  bool noDigest = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
  if (X509_sign(cert.get(), signer, noDigest ? nullptr : EVP_sha256()) <= 0) return nullptr;
  return shareX509(std::move(cert));
}

inline Der derOf(X509* cert) {
  unsigned char* raw = nullptr;
  int length = i2d_X509(cert, &raw);
  Der der(raw, raw + length);
  OPENSSL_free(raw);
  return der;
}

inline std::string certPem(X509* cert) { return pemEncode("CERTIFICATE", derOf(cert)); }

// The key as OpenSSL writes it: PKCS #8, or the traditional SEC 1 / PKCS #1
// form ("EC PRIVATE KEY", "RSA PRIVATE KEY").
inline std::string keyPem(EVP_PKEY* key, bool traditional = false) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A certificate for the slot's host made with the request's key: what a
// working authority would hand back.
inline std::shared_ptr<Certificate> certFor(const std::string& host, EVP_PKEY* key) {
  auto cert = std::make_shared<Certificate>();
  cert->leaf = makeCert(key, forNames({host}));
  cert->chain = {cert->leaf};
  cert->chainDer = {derOf(cert->leaf.get())};
  return cert;
}

// How a cache read came out, and the bytes of a hit.
enum class ReadKind : std::uint8_t { hit, miss, failed };
inline ReadKind kindOf(const CacheRead& r) {
  if (!r) return ReadKind::failed;
  return *r ? ReadKind::hit : ReadKind::miss;
}
inline std::string bytesOf(const CacheRead& r) { return r && *r ? **r : std::string(); }

// The certificate a result holds; null for a failure.
inline std::shared_ptr<const Certificate> certOf(const CertResult& r) { return r ? *r : nullptr; }

}  // namespace onesite::certs::testing
