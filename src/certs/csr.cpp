/*
 * Builds the request on one X509_REQ: version and subject first, then the extension from
 * altNameExtension, then the public key, and the signature last because it covers all of these.
 * Owning pointers free the request and the stacks on early returns, while single objects are freed
 * by hand until a container takes them over.
 */
#include "certs/csr.hpp"

#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "certs/openssl_ptr.hpp"

namespace onesite::certs {

namespace {

using UniqueReq = std::unique_ptr<X509_REQ, OpenSslFree<X509_REQ_free>>;
using UniqueGeneralNames = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;
void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using UniqueExtensions = std::unique_ptr<STACK_OF(X509_EXTENSION), OpenSslFree<freeExtensions>>;

// The subjectAltName extension holding one DNS name.
X509_EXTENSION* altNameExtension(std::string_view host) {
  UniqueGeneralNames names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  // The host's bytes are copied by length, so the view needs no terminator.
  if (!names || name == nullptr || value == nullptr ||
      ASN1_STRING_set(value, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(value);
    return nullptr;
  }
  // From here the name owns the value, so a failed push frees the name alone.
  GENERAL_NAME_set0_value(name, GEN_DNS, value);
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return nullptr;
  }
  return X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> makeCsr(std::string_view host, EVP_PKEY* key) {
  if (key == nullptr || host.empty() || host.size() > 253) return std::nullopt;
  UniqueReq request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), 0) != 1) return std::nullopt;
  std::string name(host);
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  // Length -1 makes OpenSSL look for a terminator, which a string_view does not promise; hence the
  // std::string copy.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1)
    return std::nullopt;

  UniqueExtensions extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* altNames = altNameExtension(host);
  // The stack owns the extension only after a successful push; before that it is freed here, where
  // null is harmless.
  if (!extensions || altNames == nullptr || sk_X509_EXTENSION_push(extensions.get(), altNames) <= 0) {
    X509_EXTENSION_free(altNames);
    return std::nullopt;
  }
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1) return std::nullopt;
  if (X509_REQ_set_pubkey(request.get(), key) != 1) return std::nullopt;
  // Success returns the signature's size, not 1.
  if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) return std::nullopt;

  unsigned char* der = nullptr;
  int length = i2d_X509_REQ(request.get(), &der);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace onesite::certs
