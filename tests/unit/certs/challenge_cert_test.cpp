/*
 * Builds challenge certificates with makeChallengeCertificate and inspects them through OpenSSL's
 * own calls, so the encoded result is judged and not the builder's view of it. The fixture makes
 * one certificate at a fixed moment and parses its DER back; its tests then read extensions,
 * names, times and key from that parsed copy. The key, the key type and the chain come from the
 * result itself, which lets the tests compare what is handed out with what was encoded. The last
 * two tests make their own certificates, because they need two at once or another host.
 */
#include "certs/challenge_cert.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "certs/cert_checks.hpp"
#include "unit/certs/cert_factory.hpp"

namespace onesite::certs {
namespace {

using std::chrono::system_clock;

// The tests hash these characters as they stand, dot included; nothing is decoded first.
constexpr std::string_view kKeyAuth =
    "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI";

// Writes two lower-case digits a byte, high half first, so 0x0a gives "0a" and a failed digest
// comparison prints readably.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xf];
  }
  return out;
}

// The certificate as a client gets it: parsed back from its DER.
struct Parsed {
  UniqueX509 cert;
  explicit Parsed(const std::vector<std::uint8_t>& der) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own. If the
    // bytes don't parse, cert stays null.
    const unsigned char* p = der.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  X509_EXTENSION* extension(int nid) const {
    int at = X509_get_ext_by_NID(cert.get(), nid, -1);
    return at < 0 ? nullptr : X509_get_ext(cert.get(), at);
  }
};

class ChallengeCertTest : public ::testing::Test {
 protected:
  // The members are initialised in the order they are declared: made needs now, and parsed needs
  // made. The moment is a whole second, the finest step a certificate's times hold here, so they
  // can be compared with it exactly.
  const system_clock::time_point now = system_clock::from_time_t(1'800'000'000);
  CertResult made = makeChallengeCertificate("www.example.com", kKeyAuth, now);
  std::optional<Parsed> parsed = testing::certOf(made) ? std::optional<Parsed>(testing::certOf(made)->chainDer.at(0)) : std::nullopt;

  // Dereferences parsed without a check, so a test must first assert that certOf(made) holds
  // something. The pointer still belongs to parsed.
  X509* cert() const { return parsed->cert.get(); }
};

TEST_F(ChallengeCertTest, CarriesTheDigestOfTheKeyAuthorisationInACriticalAcmeIdentifier) {
  ASSERT_TRUE(testing::certOf(made)) << failureText(made);
  ASSERT_TRUE(parsed->cert);
  // The 1 accepts the dotted form only, so no name table is consulted.
  std::unique_ptr<ASN1_OBJECT, OpenSslFree<ASN1_OBJECT_free>> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int at = X509_get_ext_by_OBJ(cert(), oid.get(), -1);
  ASSERT_GE(at, 0);
  // The search resumes after position `at`, so a negative result means there is no second one.
  EXPECT_LT(X509_get_ext_by_OBJ(cert(), oid.get(), at), 0) << "one acmeIdentifier only";
  X509_EXTENSION* extension = X509_get_ext(cert(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);

  // The extension's value is the DER of an OCTET STRING of 32 bytes.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  const unsigned char* p = ASN1_STRING_get0_data(value);
  long length = ASN1_STRING_length(value);
  // Moves p past what it read. Had the value held 34 bytes for the string and one more, p would
  // stop one short of the end and the check below would fail.
  ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &p, length);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(p, ASN1_STRING_get0_data(value) + length) << "nothing after the OCTET STRING";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kKeyAuth.data()), kKeyAuth.size(), digest);
  EXPECT_EQ(hex(ASN1_STRING_get0_data(inner), static_cast<std::size_t>(ASN1_STRING_length(inner))),
            hex(digest, sizeof digest));
  ASN1_OCTET_STRING_free(inner);
}

TEST_F(ChallengeCertTest, IsASelfSignedOneDayCertificateForTheHost) {
  ASSERT_TRUE(testing::certOf(made)) << failureText(made);
  // Serial 1, version 3.
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert())), 1);
  EXPECT_EQ(X509_get_version(cert()), X509_VERSION_3);
  EXPECT_EQ(certTime(X509_get0_notBefore(cert())), now);
  // notAfter is the last valid moment, 86,400 seconds after notBefore.
  EXPECT_EQ(certTime(X509_get0_notAfter(cert())), now + std::chrono::hours(24));

  // Subject CN = host, issuer = subject, signed by its own ECDSA P-256 key
  // with SHA-256.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "www.example.com");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert()), X509_get_issuer_name(cert())), 0);
  EXPECT_EQ(X509_get_signature_nid(cert()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert(), pub), 1);
  // EVP_PKEY_eq gives 1 only for a match; 0 and negative values mean different or not comparable,
  // hence the comparison with 1.
  EXPECT_EQ(EVP_PKEY_eq(pub, testing::certOf(made)->key.get()), 1) << "the key handed out is the certificate's";
  EXPECT_EQ(testing::certOf(made)->keyType, KeyType::ecdsaP256);

  // Exactly one subjectAltName: the host as a dNSName.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  // Points into names, so the text must be compared before the list is freed. It is read by its
  // length, not as a C string.
  auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                             static_cast<std::size_t>(ASN1_STRING_length(dns))),
            "www.example.com");
  GENERAL_NAMES_free(names);

  // The certificate checks pass it for its host, at its creation and until
  // the day is over.
  EXPECT_EQ(checkCertificate("www.example.com", std::nullopt, testing::certOf(made)->chain, testing::certOf(made)->key.get(), now),
            CheckFailure::none);
  // 25 hours is one hour past notAfter, so the same chain and key that passed at creation now fail
  // for their date alone.
  EXPECT_EQ(checkCertificate("www.example.com", std::nullopt, testing::certOf(made)->chain, testing::certOf(made)->key.get(),
                             now + std::chrono::hours(25)),
            CheckFailure::expired);
}

TEST_F(ChallengeCertTest, IsAServerCertificateThatIsNoAuthority) {
  ASSERT_TRUE(testing::certOf(made)) << failureText(made);
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  BASIC_CONSTRAINTS_free(constraints);

  // OpenSSL returns all bits set when the extension is absent, so the equality also proves that it
  // is there.
  EXPECT_EQ(X509_get_key_usage(cert()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  // The flags above only stand for usages OpenSSL knows. Counting the list itself also catches an
  // additional usage that has no flag.
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(usages, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usages), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(usages);
}

TEST(ChallengeCert, EveryChallengeGetsAFreshKey) {
  auto now = system_clock::now();
  CertResult a = makeChallengeCertificate("example.com", kKeyAuth, now);
  // Host, key authorisation and time equal those of the first call, so a differing key can't stem
  // from the input.
  CertResult b = makeChallengeCertificate("example.com", kKeyAuth, now);
  ASSERT_TRUE(testing::certOf(a) && testing::certOf(b));
  EXPECT_NE(EVP_PKEY_eq(testing::certOf(a)->key.get(), testing::certOf(b)->key.get()), 1);
}

TEST(ChallengeCert, LongHostNamesFitTheCommonName) {
  // 63 + 1 + 63 + 1 + 63 + 4 characters: longer than a printable common name
  // may be, still a DNS name.
  std::string host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".com";
  CertResult made = makeChallengeCertificate(host, kKeyAuth, system_clock::now());
  ASSERT_TRUE(testing::certOf(made)) << failureText(made);
  EXPECT_EQ(checkCertificate(host, std::nullopt, testing::certOf(made)->chain, testing::certOf(made)->key.get(), system_clock::now()),
            CheckFailure::none);
}

}  // namespace
}  // namespace onesite::certs
