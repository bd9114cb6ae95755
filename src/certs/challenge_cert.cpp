/*
 * Builds an X.509 certificate in memory with OpenSSL and returns it both parsed and DER-encoded,
 * together with its new private key. The entry point fills one X509 through a short-circuiting
 * chain of calls, in which each helper adds its part and reports success as a bool. Signing ends
 * that chain because the signature covers everything set before it. Once the key exists, a failed
 * step yields the same challenge error, and the owning pointers release whatever was half built.
 */
#include "certs/challenge_cert.hpp"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <array>
#include <string>

#include "certs/cert_errors.hpp"
#include "certs/key_gen.hpp"
#include "certs/openssl_ptr.hpp"

namespace onesite::certs {

namespace {

using UniqueExtension = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;
using UniqueOctets = std::unique_ptr<ASN1_OCTET_STRING, OpenSslFree<ASN1_OCTET_STRING_free>>;
using UniqueObject = std::unique_ptr<ASN1_OBJECT, OpenSslFree<ASN1_OBJECT_free>>;
using UniqueNames = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;
using UniqueBasicConstraints = std::unique_ptr<BASIC_CONSTRAINTS, OpenSslFree<BASIC_CONSTRAINTS_free>>;
using UniqueBits = std::unique_ptr<ASN1_BIT_STRING, OpenSslFree<ASN1_BIT_STRING_free>>;
using UniqueUsages = std::unique_ptr<EXTENDED_KEY_USAGE, OpenSslFree<EXTENDED_KEY_USAGE_free>>;

constexpr auto kValidity = std::chrono::hours(24);
// Bit positions in the X.509 KeyUsage bit string, counted from the most significant bit: setting 0
// and 2 gives the byte 0x80 | 0x20 = 0xA0.
constexpr int kKeyUsageDigitalSignature = 0;
constexpr int kKeyUsageKeyEncipherment = 2;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool setName(X509* cert, std::string_view host) {
  // As a UTF8String: the printable-string table would cap the common name at
  // 64 characters, and a DNS name may be longer.
  X509_NAME* name = X509_get_subject_name(cert);
  // The issuer is a copy of the subject, so the entry must be added first; equal names are what a
  // self-signed certificate needs.
  return X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, bytes(host),
                                    static_cast<int>(host.size()), -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
}

bool addDnsName(X509* cert, std::string_view host) {
  UniqueNames names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  if (!names || dns == nullptr) {
    GENERAL_NAME_free(dns);
    return false;
  }
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (text == nullptr || ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) != 1) {
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(dns);
    return false;
  }
  // Ownership moves inward step by step: from here dns owns text, so freeing dns frees both. After
  // a successful push, names owns dns, and only a failed push leaves it to be freed here.
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    return false;
  }
  // The call stores an encoded copy, so names still frees its own contents. The 0 marks the
  // extension as not critical.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool addUsage(X509* cert) {
  UniqueBasicConstraints constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return false;
  // False is the DER default and is left out of the encoding, so the extension's value is an empty
  // sequence.
  constraints->ca = 0;
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) return false;

  UniqueBits usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), kKeyUsageDigitalSignature, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), kKeyUsageKeyEncipherment, 1) != 1 ||
      X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1)
    return false;

  UniqueUsages extended(EXTENDED_KEY_USAGE_new());
  ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);  // a static object: never freed
  if (!extended || serverAuth == nullptr || sk_ASN1_OBJECT_push(extended.get(), serverAuth) <= 0) return false;
  return X509_add1_ext_i2d(cert, NID_ext_key_usage, extended.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The extension's value is the DER of an OCTET STRING that holds the digest,
// so the extension's own OCTET STRING wraps a second one.
bool addAcmeIdentifier(X509* cert, std::string_view keyAuthorization) {
  // The inner header is written by hand: tag 0x04, then length 32, which fits one byte. With the
  // digest that makes 34 bytes, so the extension's value encodes as 04 22 04 20 followed by the
  // digest.
  std::array<unsigned char, 2 + SHA256_DIGEST_LENGTH> value{0x04, SHA256_DIGEST_LENGTH};
  if (SHA256(bytes(keyAuthorization), keyAuthorization.size(), value.data() + 2) == nullptr) return false;
  // The 1 accepts only the dotted numeric form, so no name table is consulted.
  UniqueObject oid(OBJ_txt2obj(std::string(kAcmeIdentifierOid).c_str(), 1));
  UniqueOctets wrapped(ASN1_OCTET_STRING_new());
  if (!oid || !wrapped || ASN1_OCTET_STRING_set(wrapped.get(), value.data(), static_cast<int>(value.size())) != 1)
    return false;
  // The extension copies oid and wrapped, and the certificate then copies the extension, so all
  // three are freed here.
  UniqueExtension extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, wrapped.get()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

}  // namespace

CertResult makeChallengeCertificate(std::string_view host, std::string_view keyAuthorization,
                                    std::chrono::system_clock::time_point now) {
  std::shared_ptr<EVP_PKEY> key = generateKey(KeyType::ecdsaP256);
  if (!key) return certFailure(CertError::key, errors::kKeyGenerationFailed);
  auto fail = [] { return CertResult(certFailure(CertError::challenge, errors::kChallengeCertificateFailed)); };

  UniqueX509 cert(X509_new());
  // Extensions require version 3. X509_sign returns the signature's length, hence the test for a
  // positive value rather than 1.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(now)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(now + kValidity)) ==
          nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || !setName(cert.get(), host) || !addDnsName(cert.get(), host) ||
      !addUsage(cert.get()) || !addAcmeIdentifier(cert.get(), keyAuthorization) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail();

  // A null pointer makes i2d_X509 allocate the buffer, which must go back through OPENSSL_free
  // once copied.
  unsigned char* raw = nullptr;
  int length = i2d_X509(cert.get(), &raw);
  if (length <= 0) return fail();
  std::vector<std::uint8_t> der(raw, raw + length);
  OPENSSL_free(raw);

  auto result = std::make_shared<Certificate>();
  // This empties cert, so the DER had to be taken before. The leaf and the one-element chain share
  // the same X509.
  result->leaf = shareX509(std::move(cert));
  result->chain = {result->leaf};
  result->chainDer = {std::move(der)};
  result->key = std::move(key);
  result->keyType = KeyType::ecdsaP256;
  return CertResult(std::move(result));
}

}  // namespace onesite::certs
