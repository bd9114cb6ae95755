#include "certs/cert_checks.hpp"

#include <gtest/gtest.h>

#include <set>

#include "unit/certs/cert_factory.hpp"

namespace onesite::certs {
namespace {

using namespace std::chrono_literals;
using testing::CertOptions;
using testing::system_clock;
using testing::testKey;

const system_clock::time_point kNow = system_clock::from_time_t(1717200000);          // 2024-06-01
const system_clock::time_point kBatchEnd = system_clock::from_time_t(1643158080);     // 2022-01-26 00:48:00
const auto ecdsa = KeyType::ecdsaP256;
const auto rsa = KeyType::rsa2048;

enum class Key { ec, otherEc, rsa, ed25519, none };

std::shared_ptr<EVP_PKEY> keyOf(Key key) {
  static const std::shared_ptr<EVP_PKEY> ed = testing::ed25519Key();
  switch (key) {
    case Key::ec:
      return testKey(ecdsa, 0);
    case Key::otherEc:
      return testKey(ecdsa, 1);
    case Key::rsa:
      return testKey(rsa, 0);
    case Key::ed25519:
      return ed;
    case Key::none:
      return nullptr;
  }
  return nullptr;
}

CertOptions options(std::vector<std::string> names = {"example.com"}) {
  CertOptions s = testing::forNames(std::move(names));
  s.notBefore = kNow - 1h;
  s.notAfter = kNow + 90 * 24h;
  return s;
}
CertOptions validity(system_clock::time_point from, system_clock::time_point to) {
  CertOptions s = options();
  s.notBefore = from;
  s.notAfter = to;
  return s;
}
// Times as a certificate writes them, beyond the years the clock holds.
CertOptions validityText(std::string from, std::string to) {
  CertOptions s = options();
  s.notBeforeText = std::move(from);
  s.notAfterText = std::move(to);
  return s;
}
CertOptions issuedBy(std::vector<std::string> organisations, system_clock::time_point from) {
  CertOptions s = validity(from, kNow + 24h);
  s.issuerOrganisations = std::move(organisations);
  return s;
}
CertOptions commonNameOnly() {
  CertOptions s = options({});
  s.commonName = "example.com";
  return s;
}

struct CheckCase {
  std::string label;
  CertOptions leaf;
  Key leafKey;
  Key privateKey;
  std::optional<KeyType> slot;
  std::string host;
  CheckFailure expected;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }
std::string caseName(const ::testing::TestParamInfo<CheckCase>& info) { return info.param.label; }

class CertChecksTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CertChecksTest, Judges) {
  const CheckCase& c = GetParam();
  std::shared_ptr<X509> leaf = testing::makeCert(keyOf(c.leafKey).get(), c.leaf);
  ASSERT_TRUE(leaf);
  std::vector<std::shared_ptr<X509>> chain{leaf, testing::makeCert(testKey(ecdsa, 2).get(), options({"ca.test"}))};
  boost::system::error_code got = checkCertificate(c.host, c.slot, chain, keyOf(c.privateKey).get(), kNow);
  EXPECT_EQ(got, c.expected) << got.message();
  EXPECT_EQ(got ? got.message() : "", describe(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertChecksTest,
    ::testing::Values(
        CheckCase{"valid_ecdsa", options(), Key::ec, Key::ec, ecdsa, "example.com", CheckFailure::none},
        CheckCase{"valid_rsa", options(), Key::rsa, Key::rsa, rsa, "example.com", CheckFailure::none},
        CheckCase{"not_valid_yet", validity(kNow + 1s, kNow + 24h), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::notValidYet},
        CheckCase{"starts_now", validity(kNow, kNow + 24h), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::none},
        CheckCase{"expired", validity(kNow - 24h, kNow - 1s), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::expired},
        CheckCase{"ends_now", validity(kNow - 24h, kNow), Key::ec, Key::ec, ecdsa, "example.com", CheckFailure::none},
        CheckCase{"no_set_end", validityText("20240101000000Z", "99991231235959Z"), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::none},
        CheckCase{"from_year_one", validityText("00010101000000Z", "99991231235959Z"), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::none},
        CheckCase{"not_valid_before_year_9999", validityText("99990101000000Z", "99991231235959Z"), Key::ec, Key::ec,
                  ecdsa, "example.com", CheckFailure::notValidYet},
        CheckCase{"expired_in_year_one", validityText("00010101000000Z", "00011231235959Z"), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::expired},
        CheckCase{"expired_before_host", validity(kNow - 24h, kNow - 1s), Key::ec, Key::ec, ecdsa, "other.com",
                  CheckFailure::expired},
        CheckCase{"other_host", options({"other.com"}), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::hostMismatch},
        CheckCase{"common_name_only", commonNameOnly(), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::hostMismatch},
        CheckCase{"capitals_in_name", options({"EXAMPLE.COM"}), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::none},
        CheckCase{"second_name", options({"a.test", "example.com"}), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::none},
        CheckCase{"wildcard_label", options({"*.example.com"}), Key::ec, Key::ec, ecdsa, "www.example.com",
                  CheckFailure::none},
        CheckCase{"wildcard_not_apex", options({"*.example.com"}), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::hostMismatch},
        CheckCase{"wildcard_one_label", options({"*.example.com"}), Key::ec, Key::ec, ecdsa, "a.b.example.com",
                  CheckFailure::hostMismatch},
        CheckCase{"partial_wildcard", options({"w*.example.com"}), Key::ec, Key::ec, ecdsa, "www.example.com",
                  CheckFailure::hostMismatch},
        CheckCase{"revoked_batch", issuedBy({"Let's Encrypt"}, kBatchEnd - 24h), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::revokedBatch},
        CheckCase{"revoked_batch_last_second", issuedBy({"Let's Encrypt"}, kBatchEnd - 1s), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::revokedBatch},
        CheckCase{"batch_end_itself", issuedBy({"Let's Encrypt"}, kBatchEnd), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::none},
        CheckCase{"two_organisations", issuedBy({"Let's Encrypt", "Other"}, kBatchEnd - 24h), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::none},
        CheckCase{"other_organisation", issuedBy({"Let's Encrypt Inc"}, kBatchEnd - 24h), Key::ec, Key::ec, ecdsa,
                  "example.com", CheckFailure::none},
        CheckCase{"no_organisation", issuedBy({}, kBatchEnd - 24h), Key::ec, Key::ec, ecdsa, "example.com",
                  CheckFailure::none},
        CheckCase{"other_key", options(), Key::ec, Key::otherEc, ecdsa, "example.com", CheckFailure::keyMismatch},
        CheckCase{"private_key_of_other_algorithm", options(), Key::rsa, Key::ec, rsa, "example.com",
                  CheckFailure::keyMismatch},
        CheckCase{"no_private_key", options(), Key::ec, Key::none, ecdsa, "example.com", CheckFailure::keyMismatch},
        CheckCase{"rsa_in_ecdsa_slot", options(), Key::rsa, Key::rsa, ecdsa, "example.com",
                  CheckFailure::keyTypeMismatch},
        CheckCase{"ecdsa_in_rsa_slot", options(), Key::ec, Key::ec, rsa, "example.com", CheckFailure::keyTypeMismatch},
        CheckCase{"challenge_skips_key_type", options(), Key::rsa, Key::rsa, std::nullopt, "example.com",
                  CheckFailure::none},
        CheckCase{"ed25519_leaf", options(), Key::ed25519, Key::ed25519, ecdsa, "example.com",
                  CheckFailure::unknownKeyAlgorithm}),
    caseName);

TEST(CertChecks, EmptyChainHasNoCertificate) {
  EXPECT_EQ(checkCertificate("example.com", ecdsa, {}, testKey(ecdsa).get(), kNow), CheckFailure::noCertificate);
}

TEST(CertChecks, FailuresHaveDistinctTexts) {
  std::set<std::string_view> texts;
  for (CheckFailure f : {CheckFailure::noCertificate, CheckFailure::notValidYet, CheckFailure::expired,
                         CheckFailure::hostMismatch, CheckFailure::revokedBatch, CheckFailure::keyMismatch,
                         CheckFailure::keyTypeMismatch, CheckFailure::unknownKeyAlgorithm}) {
    EXPECT_FALSE(describe(f).empty());
    texts.insert(describe(f));
  }
  EXPECT_EQ(texts.size(), 8u);
}

TEST(ParseDerChain, RefusesAnyBadCertificate) {
  testing::Der good = testing::derOf(testing::makeCert(testKey(ecdsa).get(), options()).get());
  testing::Der trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(parseDerChain(std::vector<testing::Der>{good, good})->size(), 2u);
  EXPECT_FALSE(parseDerChain(std::vector<testing::Der>{good, trailing}));
  EXPECT_FALSE(parseDerChain(std::vector<testing::Der>{testing::Der{0x30, 0x03, 0x01}}));
  EXPECT_TRUE(parseDerChain({})->empty());
}

}  // namespace
}  // namespace onesite::certs
