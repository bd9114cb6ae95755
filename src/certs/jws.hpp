#pragma once
// JOSE as ACME uses it: the account key's JWK and its thumbprint, ES256
// signatures in their fixed-width form, and requests as flattened JWS.
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace onesite::certs {

// The members of a public JWK, each a JSON string: name, value.
using JwkMembers = std::vector<std::pair<std::string, std::string>>;

// An ECDSA P-256 public key as a JWK: "crv", "kty", "x", "y", with both
// coordinates padded to 32 bytes. nullopt for any other key.
std::optional<JwkMembers> ecP256Jwk(EVP_PKEY* key);

// The JWK thumbprint: SHA-256 over the members sorted by name and written as
// JSON without blanks, then base64url. The members given are the ones the
// key type requires.
std::string jwkThumbprint(JwkMembers members);

// What an ACME challenge asks the server to publish for a token.
std::string keyAuthorization(std::string_view token, std::string_view thumbprint);

// ES256: ECDSA P-256 over SHA-256, as R and S each left-padded to 32 bytes.
std::optional<std::string> signEs256(EVP_PKEY* key, std::string_view input);
// Between that form and the DER ECDSA-Sig-Value OpenSSL works with.
std::optional<std::string> derSignatureToRs(std::string_view der);
std::optional<std::string> rsSignatureToDer(std::string_view rs);

// The bytes a JWS signs: base64url(protected header) "." base64url(payload).
std::string jwsSigningInput(std::string_view protectedHeader, std::string_view payload);

// The account key with what every request and key authorisation needs of it.
struct AccountKey {
  std::shared_ptr<EVP_PKEY> key;
  JwkMembers jwk;
  std::string thumbprint;
};
std::optional<AccountKey> makeAccountKey(std::shared_ptr<EVP_PKEY> key);

// A request body: a flattened JWS whose protected header holds "alg", "nonce",
// "url" and either "kid" (when not empty) or the account's "jwk". An empty
// payload is a POST-as-GET.
std::optional<std::string> signJws(const AccountKey& account, std::string_view kid, std::string_view nonce,
                                   std::string_view url, std::string_view payload);

}  // namespace onesite::certs
