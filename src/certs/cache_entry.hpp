#pragma once
// The content of a certificate entry in the cache: the private key as one PEM
// block, then the chain as CERTIFICATE blocks, leaf first.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

struct KeyAndChain {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::vector<std::uint8_t>> chainDer;  // leaf first, as stored
  std::vector<std::shared_ptr<X509>> chain;          // the same, parsed
};

struct ParsedEntry {
  enum class Kind : std::uint8_t {
    ok,       // a key and zero or more certificates; the checks decide the rest
    damaged,  // no key block first, a broken block, or anything after the chain
    badKey,   // a key block that does not decode: the entry is kept and refused
  };
  Kind kind = Kind::damaged;
  KeyAndChain value;  // ok
  std::string error;  // badKey
};

ParsedEntry parseCacheEntry(std::string_view bytes);

// A slot's entry judged at `now`: its certificate, ready to serve, when it
// passes the certificate checks for the slot; the key's failure when its key
// block is there but does not decode; no certificate when it is damaged or
// unfit, which counts as having no entry.
CertResult checkSlotEntry(std::string_view bytes, std::string_view host, KeyType type,
                          std::chrono::system_clock::time_point now);

// The key as a PKCS #8 "PRIVATE KEY" block, then each certificate; fails
// when the key cannot be encoded.
boost::system::result<std::string> encodeCacheEntry(EVP_PKEY* key,
                                                    std::span<const std::vector<std::uint8_t>> chainDer);

// A private-key block by its label: "PRIVATE KEY" (PKCS #8), "EC PRIVATE KEY"
// (SEC 1) or "RSA PRIVATE KEY" (PKCS #1), holding an ECDSA or RSA key. The
// failure's text says whether the bytes do not parse or the key type is
// foreign.
Result<std::shared_ptr<EVP_PKEY>> decodePrivateKey(std::string_view label, std::span<const std::uint8_t> der);

// Whether a PEM label names a private key at all, read or not.
bool isPrivateKeyLabel(std::string_view label);

}  // namespace onesite::certs
