/*
 * Decides whether a chain and private key fit a host at a given moment. checkCertificate runs a
 * fixed sequence of tests, stops at the first failure and returns it as an error code whose
 * category takes its messages from describe. Later tests lean on earlier ones: the batch test uses
 * the start date already parsed, and the slot test relies on the key match having found a public
 * key. Separate helpers turn certificate times into clock values and DER bytes into parsed
 * certificates.
 */
#include "certs/cert_checks.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "certs/openssl_ptr.hpp"

namespace onesite::certs {

namespace {

using std::chrono::system_clock;

// Leaves issued before this moment by the Let's Encrypt authority belong to
// the batch it revoked; they must be replaced even though they look valid.
constexpr std::time_t kRevokedBatchEnd = 1643158080;  // 2022-01-26 00:48:00 UTC
constexpr std::string_view kRevokedBatchIssuer = "Let's Encrypt";

// True when the leaf starts before the cutoff and its issuer carries exactly one organisation
// name, equal to the batch's. The cutoff itself lies outside the batch: a start at 00:48:00 is
// cleared at once, one at 00:47:59 goes on to the issuer test.
bool fromRevokedBatch(X509* leaf, system_clock::time_point notBefore) {
  if (notBefore >= system_clock::from_time_t(kRevokedBatchEnd)) return false;
  const X509_NAME* issuer = X509_get_issuer_name(leaf);
  int found = -1;
  int count = 0;
  // Each search resumes after the index it is given, with -1 meaning from the beginning, and a
  // negative result ends the loop. The last index is kept, which is the only one when count is 1.
  for (int i = X509_NAME_get_index_by_NID(issuer, NID_organizationName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(issuer, NID_organizationName, i)) {
    found = i;
    ++count;
  }
  if (count != 1) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, found));
  unsigned char* utf8 = nullptr;
  // Converting to UTF-8 makes the comparison independent of the ASN.1 string type used for the
  // name. The call allocates the buffer, so it is freed below once compared.
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return false;
  bool same = std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)) ==
              kRevokedBatchIssuer;
  OPENSSL_free(utf8);
  return same;
}

// Compares one numeric key parameter. The getter allocates a number when handed a null pointer, so
// each result goes straight to an owner and is released even if the other read fails; BN_cmp runs
// only after both succeeded.
bool sameNumber(const EVP_PKEY* a, const EVP_PKEY* b, const char* param) {
  BIGNUM* rawA = nullptr;
  BIGNUM* rawB = nullptr;
  bool gotA = EVP_PKEY_get_bn_param(a, param, &rawA) == 1;
  UniqueBignum ownedA(rawA);
  bool gotB = EVP_PKEY_get_bn_param(b, param, &rawB) == 1;
  UniqueBignum ownedB(rawB);
  return gotA && gotB && BN_cmp(rawA, rawB) == 0;
}

// The leaf's public key against the private key: RSA by modulus, ECDSA by
// point. Both keys must be of the leaf's algorithm.
CheckFailure matchKeys(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  // A public key that OpenSSL cannot decode comes back null and is reported as an unknown
  // algorithm, not as a mismatch.
  int algorithm = pub != nullptr ? EVP_PKEY_get_base_id(pub) : NID_undef;
  if (algorithm != EVP_PKEY_RSA && algorithm != EVP_PKEY_EC) return CheckFailure::unknownKeyAlgorithm;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != algorithm) return CheckFailure::keyMismatch;
  // An EC point needs both coordinates compared, because a point and its negation share the same
  // x.
  bool same = algorithm == EVP_PKEY_RSA ? sameNumber(pub, key, OSSL_PKEY_PARAM_RSA_N)
                                        : sameNumber(pub, key, OSSL_PKEY_PARAM_EC_PUB_X) &&
                                              sameNumber(pub, key, OSSL_PKEY_PARAM_EC_PUB_Y);
  return same ? CheckFailure::none : CheckFailure::keyMismatch;
}

// The checks in their order; checkCertificate makes the answer a code.
CheckFailure firstFailedCheck(std::string_view host, std::optional<KeyType> slotType,
                              std::span<const std::shared_ptr<X509>> chain, EVP_PKEY* key,
                              system_clock::time_point now) {
  if (chain.empty() || !chain.front()) return CheckFailure::noCertificate;
  X509* leaf = chain.front().get();

  std::optional<system_clock::time_point> notBefore = certTime(X509_get0_notBefore(leaf));
  std::optional<system_clock::time_point> notAfter = certTime(X509_get0_notAfter(leaf));
  // Both ends of the validity are inclusive: a moment equal to notBefore or notAfter passes. An
  // unreadable start counts as not valid yet, an unreadable end as expired.
  if (!notBefore || now < *notBefore) return CheckFailure::notValidYet;
  if (!notAfter || now > *notAfter) return CheckFailure::expired;

  // DNS names only: the subject's common name never vouches for a host.
  unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  // X509_check_host takes a zero length as a request to measure the name with strlen, which a
  // string_view does not support, so an empty host fails before the call. Only 1 is a match; 0 and
  // the negative error results are mismatches.
  if (host.empty() || X509_check_host(leaf, host.data(), host.size(), flags, nullptr) != 1)
    return CheckFailure::hostMismatch;

  if (fromRevokedBatch(leaf, *notBefore)) return CheckFailure::revokedBatch;

  if (CheckFailure keys = matchKeys(leaf, key); keys != CheckFailure::none) return keys;

  if (slotType) {
    // matchKeys has let through only RSA and EC leaves, so the public key is present and "not RSA"
    // means EC. An EC leaf in an rsa2048 slot compares false with true and fails.
    bool leafIsRsa = EVP_PKEY_get_base_id(X509_get0_pubkey(leaf)) == EVP_PKEY_RSA;
    if (leafIsRsa != (*slotType == KeyType::rsa2048)) return CheckFailure::keyTypeMismatch;
  }
  return CheckFailure::none;
}

class CheckCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "certificate check"; }
  std::string message(int value) const override { return std::string(describe(static_cast<CheckFailure>(value))); }
};

}  // namespace

boost::system::error_code checkCertificate(std::string_view host, std::optional<KeyType> slotType,
                                           std::span<const std::shared_ptr<X509>> chain, EVP_PKEY* key,
                                           system_clock::time_point now) {
  return make_error_code(firstFailedCheck(host, slotType, chain, key, now));
}

const boost::system::error_category& checkCategory() {
  // A category without an id equals another only by address, so the codes must share this single
  // instance.
  static const CheckCategory category;
  return category;
}

boost::system::error_code make_error_code(CheckFailure failure) {
  // Success becomes the default code instead of value 0 in this category, so it also compares
  // equal to an empty error code.
  if (failure == CheckFailure::none) return {};
  return {static_cast<int>(failure), checkCategory()};
}

std::string_view describe(CheckFailure failure) {
  switch (failure) {
    case CheckFailure::none:
      return "";
    case CheckFailure::noCertificate:
      return "certificate: no certificate in the chain";
    case CheckFailure::notValidYet:
      return "certificate: not valid yet";
    case CheckFailure::expired:
      return "certificate: expired";
    case CheckFailure::hostMismatch:
      return "certificate: not valid for the host name";
    case CheckFailure::revokedBatch:
      return "certificate: from a revoked batch";
    case CheckFailure::keyMismatch:
      return "certificate: private key does not match the public key";
    case CheckFailure::keyTypeMismatch:
      return "certificate: key type does not match";
    case CheckFailure::unknownKeyAlgorithm:
      return "certificate: public key algorithm not recognised";
  }
  // Reached for a value outside the enum, which message() can pass because it casts the integer it
  // is given.
  return "certificate: check failed";
}

std::optional<system_clock::time_point> certTime(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm fills in the current time for a null argument, so null is turned away first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
  std::time_t seconds = ::timegm(&parts);
  // The clock counts nanoseconds in 64 bits, some 292 years either side of
  // 1970, while a certificate's times run from year 0 to 9999 (and
  // "99991231235959Z" is the usual "no set end"). Times past the clock's
  // span stand for its ends instead of overflowing it.
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kEarliest = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  // With a nanosecond clock kLatest is 9223372036, in the year 2262. The end of 9999 is
  // 253402300799, so it becomes the clock's maximum. A value equal to a bound still fits, because
  // the casts above truncate toward zero.
  if (seconds > kLatest) return system_clock::time_point::max();
  if (seconds < kEarliest) return system_clock::time_point::min();
  return system_clock::from_time_t(seconds);
}

// An empty list gives an empty chain, not nullopt; the missing leaf is left for the certificate
// checks to report.
std::optional<std::vector<std::shared_ptr<X509>>> parseDerChain(std::span<const std::vector<std::uint8_t>> der) {
  std::vector<std::shared_ptr<X509>> chain;
  chain.reserve(der.size());
  for (const std::vector<std::uint8_t>& one : der) {
    const unsigned char* p = one.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(one.size())));
    // One stray byte after a certificate is enough to reject the whole chain.
    if (!cert || p != one.data() + one.size()) return std::nullopt;
    chain.push_back(shareX509(std::move(cert)));
  }
  return chain;
}


}  // namespace onesite::certs
