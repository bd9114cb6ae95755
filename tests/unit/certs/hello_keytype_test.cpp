/*
 * Checks how keyTypeFor() turns the lists of a TLS hello into an ECDSA or RSA key, and how
 * supportsEcdsa() treats single cipher suites. A table of named hellos drives the first; a plain
 * loop covers the second.
 */
#include "certs/hello_keytype.hpp"

#include <gtest/gtest.h>

namespace onesite::certs {
namespace {

using Codes = std::vector<std::uint16_t>;

struct HelloCase {
  // Becomes part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  std::string label;
  // nullopt and an empty list are different inputs: with suite 0xC02B, no lists at all expect
  // ECDSA, while an empty scheme list expects RSA.
  std::optional<Codes> schemes;
  std::optional<Codes> groups;
  Codes suites;
  KeyType expected;
};

// GoogleTest finds this by argument lookup and prints the label instead of the raw bytes.
void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.label; }
std::string caseName(const ::testing::TestParamInfo<HelloCase>& info) { return info.param.label; }

class KeyTypeTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(KeyTypeTest, PicksTheSlot) {
  HelloInfo hello;
  hello.signatureSchemes = GetParam().schemes;
  hello.supportedGroups = GetParam().groups;
  hello.cipherSuites = GetParam().suites;
  EXPECT_EQ(keyTypeFor(hello), GetParam().expected);
}

const Codes kModernSchemes{0x0804, 0x0403, 0x0401};
// Group 23 decides here: the case that keeps only 29 and 24 expects RSA.
const Codes kModernGroups{29, 23, 24};
const Codes kTls13Suites{0x1301, 0x1302, 0x1303};
const auto ecdsa = KeyType::ecdsaP256;
const auto rsa = KeyType::rsa2048;

INSTANTIATE_TEST_SUITE_P(
    Hellos, KeyTypeTest,
    ::testing::Values(
        HelloCase{"browser", kModernSchemes, kModernGroups, {0x1301, 0xC02B, 0xC02F}, ecdsa},
        HelloCase{"only_tls13_suites", kModernSchemes, kModernGroups, kTls13Suites, rsa},
        HelloCase{"no_lists_but_c02b", std::nullopt, std::nullopt, {0xC02B}, ecdsa},
        HelloCase{"no_lists_rsa_suite", std::nullopt, std::nullopt, {0xC02F}, rsa},
        HelloCase{"schemes_without_ecdsa", Codes{0x0804, 0x0401}, kModernGroups, {0xC02B}, rsa},
        HelloCase{"empty_scheme_list", Codes{}, kModernGroups, {0xC02B}, rsa},
        HelloCase{"ecdsa_sha1_only", Codes{0x0203}, kModernGroups, {0xC02B}, ecdsa},
        HelloCase{"ecdsa_p521_only", Codes{0x0603}, std::nullopt, {0xC02B}, ecdsa},
        HelloCase{"groups_without_p256", kModernSchemes, Codes{29, 24}, {0xC02B}, rsa},
        HelloCase{"empty_group_list", kModernSchemes, Codes{}, {0xC02B}, rsa},
        HelloCase{"p256_only", kModernSchemes, Codes{23}, {0xC02C}, ecdsa},
        HelloCase{"no_suites", kModernSchemes, kModernGroups, {}, rsa}),
    caseName);

// Every ECDHE-ECDSA suite counts alone; its RSA twin and the TLS 1.3 suites
// do not.
TEST(KeyTypeSuites, EachEcdsaSuiteCounts) {
  // Schemes and groups are never assigned, so the suite is the only thing that varies between
  // checks.
  HelloInfo hello;
  for (std::uint16_t suite : {0xC007, 0xC009, 0xC00A, 0xC023, 0xC02B, 0xC02C, 0xCCA9}) {
    hello.cipherSuites = {suite};
    EXPECT_TRUE(supportsEcdsa(hello)) << std::hex << suite;
  }
  for (std::uint16_t suite : {0xC011, 0xC013, 0xC014, 0xC027, 0xC02F, 0xC030, 0xCCA8, 0x1301, 0x1302, 0x1303, 0x002F}) {
    hello.cipherSuites = {suite};
    EXPECT_FALSE(supportsEcdsa(hello)) << std::hex << suite;
  }
}

}  // namespace
}  // namespace onesite::certs
