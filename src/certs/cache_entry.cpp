/*
 * Turns the stored bytes of a certificate entry into a private key and chain, and back again.
 * Parsing splits the PEM text into blocks, decodes the first as a key and the rest as
 * certificates, and sorts the result into one of three kinds; checkSlotEntry then runs the
 * certificate checks on it and builds the object to serve. A key that does not decode surfaces as
 * a failure, while a damaged or unfit entry yields a null certificate, so a caller can tell the
 * two apart. Encoding writes the key as PKCS #8 whatever label it was read under.
 */
#include "certs/cache_entry.hpp"

#include <openssl/objects.h>

#include "certs/cert_checks.hpp"
#include "certs/cert_errors.hpp"
#include "certs/openssl_ptr.hpp"
#include "certs/pem_blocks.hpp"

namespace onesite::certs {

namespace {

constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kEcLabel = "EC PRIVATE KEY";
constexpr std::string_view kRsaLabel = "RSA PRIVATE KEY";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";

using DecodedKey = Result<std::shared_ptr<EVP_PKEY>>;

Failure unparsable() { return certFailure(CertError::key, errors::kKeyUnparsable); }
Failure unknownType() { return certFailure(CertError::key, errors::kKeyTypeUnknown); }

// The algorithm identifier is looked at before the key is converted, so a well-formed block
// holding, say, an Ed25519 key gives the unknown-type failure and not the unparsable one.
DecodedKey fromPkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  UniquePkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Decoding moves p past the bytes it used; if p stops short of the end, something trails the
  // structure and the block is refused.
  if (!info || p != der.data() + der.size()) return unparsable();
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1) return unparsable();
  int nid = OBJ_obj2nid(algorithm);
  if (nid != NID_rsaEncryption && nid != NID_X9_62_id_ecPublicKey) return unknownType();
  UniquePkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return unparsable();
  return sharePkey(std::move(key));
}

DecodedKey fromTraditional(int type, std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  UniquePkey key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
  // The base id must be the one the label called for, so an RSA key under the EC label is
  // unparsable.
  if (!key || p != der.data() + der.size() || EVP_PKEY_get_base_id(key.get()) != type) return unparsable();
  return sharePkey(std::move(key));
}

}  // namespace

// The suffix match also takes labels such as "ENCRYPTED PRIVATE KEY", which decodePrivateKey turns
// down. An entry starting with one is therefore badKey, not damaged.
bool isPrivateKeyLabel(std::string_view label) { return label.ends_with(kPkcs8Label); }

Result<std::shared_ptr<EVP_PKEY>> decodePrivateKey(std::string_view label, std::span<const std::uint8_t> der) {
  if (label == kPkcs8Label) return fromPkcs8(der);
  if (label == kEcLabel) return fromTraditional(EVP_PKEY_EC, der);
  if (label == kRsaLabel) return fromTraditional(EVP_PKEY_RSA, der);
  // Encrypted, DSA, OpenSSH and other wrappings: a key is there, but not one
  // this system reads.
  return unknownType();
}

ParsedEntry parseCacheEntry(std::string_view bytes) {
  // The kind starts out as damaged, so an early return that leaves it alone reports damage.
  ParsedEntry parsed;
  std::optional<std::vector<PemBlock>> blocks = splitPem(bytes);
  if (!blocks || blocks->empty() || !isPrivateKeyLabel(blocks->front().type)) return parsed;
  for (std::size_t i = 1; i < blocks->size(); ++i) {
    if ((*blocks)[i].type != kCertificateLabel) return parsed;
  }

  const PemBlock& keyBlock = blocks->front();
  // The key is judged before the certificate bodies: when both are broken the entry is badKey. A
  // foreign label after the key was caught earlier and wins over a bad key.
  DecodedKey key = keyBlock.der ? decodePrivateKey(keyBlock.type, *keyBlock.der) : DecodedKey(unparsable());
  if (!key) {
    parsed.kind = ParsedEntry::Kind::badKey;
    parsed.error = std::move(key.error().text);
    return parsed;
  }

  std::vector<std::vector<std::uint8_t>> chainDer;
  for (std::size_t i = 1; i < blocks->size(); ++i) {
    if (!(*blocks)[i].der) return parsed;
    chainDer.push_back(std::move(*(*blocks)[i].der));
  }
  std::optional<std::vector<std::shared_ptr<X509>>> chain = parseDerChain(chainDer);
  if (!chain) return parsed;
  // A key with no certificates also gets here, with an empty chain; checkSlotEntry then treats it
  // as no entry, because the checks demand a leaf.
  parsed.kind = ParsedEntry::Kind::ok;
  parsed.value = {std::move(*key), std::move(chainDer), std::move(*chain)};
  return parsed;
}

CertResult checkSlotEntry(std::string_view bytes, std::string_view host, KeyType type,
                          std::chrono::system_clock::time_point now) {
  ParsedEntry parsed = parseCacheEntry(bytes);
  if (parsed.kind == ParsedEntry::Kind::badKey) return certFailure(CertError::key, parsed.error);
  // The error code converts to true when a check failed. Which check it was is dropped here.
  if (parsed.kind != ParsedEntry::Kind::ok ||
      checkCertificate(host, type, parsed.value.chain, parsed.value.key.get(), now))
    return nullptr;
  auto cert = std::make_shared<Certificate>();
  cert->chainDer = std::move(parsed.value.chainDer);
  cert->chain = std::move(parsed.value.chain);
  // The chain has a front element, since checkCertificate fails an empty one.
  cert->leaf = cert->chain.front();
  cert->key = std::move(parsed.value.key);
  cert->keyType = type;
  return CertResult(std::move(cert));
}

boost::system::result<std::string> encodeCacheEntry(EVP_PKEY* key,
                                                    std::span<const std::vector<std::uint8_t>> chainDer) {
  const boost::system::error_code unencodable = CertError::key;
  if (key == nullptr) return unencodable;
  UniquePkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) return unencodable;
  unsigned char* raw = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &raw);
  if (length <= 0) return unencodable;
  std::string text = pemEncode(kPkcs8Label, std::span<const std::uint8_t>(raw, static_cast<std::size_t>(length)));
  // The buffer, allocated by the encoder, holds the private key unencrypted, so it is wiped as
  // well as freed.
  OPENSSL_clear_free(raw, static_cast<std::size_t>(length));
  for (const std::vector<std::uint8_t>& der : chainDer) text += pemEncode(kCertificateLabel, der);
  return text;
}

}  // namespace onesite::certs
