/*
 * Turns a P-256 key into an ACME account identity and into signed request bodies. makeAccountKey
 * derives the public JWK and its thumbprint once; signJws then builds a protected header, joins it
 * to the payload, signs that text and wraps the parts in JSON. OpenSSL handles ECDSA signatures as
 * DER of varying length while JOSE wants two fixed 32-byte numbers, so signing ends with a
 * conversion to that form. No state is kept between calls, and a key of another kind or a failed
 * signature yields nullopt.
 */
#include "certs/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>

#include "certs/base64url.hpp"
#include "certs/openssl_ptr.hpp"

namespace onesite::certs {

namespace {

namespace json = boost::json;

constexpr int kCoordinateSize = 32;

using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using UniqueEcdsaSig = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG_free>>;

// Reads one public coordinate. OpenSSL allocates the number because raw starts as null, so it has
// to be freed here, which value does.
std::optional<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
  UniqueBignum value(raw);
  unsigned char bytes[kCoordinateSize];
  // A number with leading zero bytes would otherwise come out shorter: 31 significant bytes get
  // one zero byte in front.
  if (BN_bn2binpad(value.get(), bytes, kCoordinateSize) != kCoordinateSize) return std::nullopt;
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes), kCoordinateSize));
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

json::object jwkObject(const JwkMembers& members) {
  json::object jwk;
  for (const auto& [name, value] : members) jwk[name] = value;
  return jwk;
}

}  // namespace

std::optional<JwkMembers> ecP256Jwk(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
  char group[64];
  std::size_t groupLength = 0;
  // The key type alone also admits other curves, so the group name has to single out P-256.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
      std::string_view(group, groupLength) != SN_X9_62_prime256v1)
    return std::nullopt;
  std::optional<std::string> x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  std::optional<std::string> y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y) return std::nullopt;
  return JwkMembers{{"crv", "P-256"}, {"kty", "EC"}, {"x", std::move(*x)}, {"y", std::move(*y)}};
}

// Takes its own copy, so sorting leaves the caller's member order alone.
std::string jwkThumbprint(JwkMembers members) {
  std::sort(members.begin(), members.end());
  // An object keeps its members in insertion order and serialises without
  // blanks, which is the canonical form the thumbprint hashes.
  return base64url(sha256(json::serialize(jwkObject(members))));
}

std::string keyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string text(token);
  text += '.';
  text += thumbprint;
  return text;
}

std::optional<std::string> signEs256(EVP_PKEY* key, std::string_view input) {
  UniqueMdCtx context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(context.get(), nullptr, &length, data, input.size()) != 1) return std::nullopt;
  std::string der(length, '\0');
  // The first call only reports an upper bound for the length. This one signs and sets the real
  // length, which can be smaller because DER drops leading zeros of R and S.
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, data, input.size()) != 1)
    return std::nullopt;
  der.resize(length);
  return derSignatureToRs(der);
}

std::optional<std::string> derSignatureToRs(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  UniqueEcdsaSig signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  // Parsing moves the cursor past what it read; a cursor short of the end means trailing bytes,
  // which are refused.
  if (!signature || cursor != reinterpret_cast<const unsigned char*>(der.data() + der.size())) return std::nullopt;
  std::string rs(2 * kCoordinateSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(rs.data());
  // A number wider than 32 bytes makes the call fail rather than truncate. R fills bytes 0 to 31,
  // S bytes 32 to 63.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out, kCoordinateSize) != kCoordinateSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out + kCoordinateSize, kCoordinateSize) != kCoordinateSize)
    return std::nullopt;
  return rs;
}

std::optional<std::string> rsSignatureToDer(std::string_view rs) {
  if (rs.size() != 2 * kCoordinateSize) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(rs.data());
  UniqueBignum r(BN_bin2bn(in, kCoordinateSize, nullptr));
  UniqueBignum s(BN_bin2bn(in + kCoordinateSize, kCoordinateSize, nullptr));
  UniqueEcdsaSig signature(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership only when it succeeds, so r and s must keep their owners until
  // then or a failure would leak them.
  if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return std::nullopt;
  // The signature owns both numbers now.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output itself, hence the copy and the OPENSSL_free below.
  int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string jwsSigningInput(std::string_view protectedHeader, std::string_view payload) {
  std::string input = base64url(protectedHeader);
  input += '.';
  input += base64url(payload);
  return input;
}

std::optional<AccountKey> makeAccountKey(std::shared_ptr<EVP_PKEY> key) {
  std::optional<JwkMembers> jwk = ecP256Jwk(key.get());
  if (!jwk) return std::nullopt;
  std::string thumbprint = jwkThumbprint(*jwk);
  return AccountKey{std::move(key), std::move(*jwk), std::move(thumbprint)};
}

std::optional<std::string> signJws(const AccountKey& account, std::string_view kid, std::string_view nonce,
                                   std::string_view url, std::string_view payload) {
  json::object header;
  header["alg"] = "ES256";
  header["nonce"] = nonce;
  header["url"] = url;
  // The header carries exactly one of the two: an empty kid embeds the public key, so the receiver
  // can verify the signature without knowing the account yet.
  if (kid.empty())
    header["jwk"] = jwkObject(account.jwk);
  else
    header["kid"] = kid;
  std::string protectedHeader = json::serialize(header);
  std::string input = jwsSigningInput(protectedHeader, payload);
  std::optional<std::string> signature = signEs256(account.key.get(), input);
  if (!signature) return std::nullopt;

  // The base64url alphabet has no dot, so the first one is the separator. Cutting both parts from
  // the signed text keeps what is sent identical to what was signed.
  std::size_t dot = input.find('.');
  json::object jws;
  jws["protected"] = std::string_view(input).substr(0, dot);
  jws["payload"] = std::string_view(input).substr(dot + 1);
  jws["signature"] = base64url(*signature);
  return json::serialize(jws);
}

}  // namespace onesite::certs
