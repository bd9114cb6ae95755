#include "certs/cache_entry.hpp"

#include <gtest/gtest.h>

#include "certs/cert_errors.hpp"
#include "certs/pem_blocks.hpp"
#include "unit/certs/cert_factory.hpp"

namespace onesite::certs {
namespace {

using testing::certPem;
using testing::keyPem;
using testing::testKey;
using Kind = ParsedEntry::Kind;

const auto ecdsa = KeyType::ecdsaP256;
const auto rsa = KeyType::rsa2048;

std::string leafPem(KeyType type = ecdsa) { return certPem(testing::makeCert(testKey(type).get(), {}).get()); }
std::string issuerPem() { return certPem(testing::makeCert(testKey(ecdsa, 3).get(), testing::forNames({})).get()); }
std::string ecKey() { return keyPem(testKey(ecdsa).get()); }
std::string block(std::string_view label, std::string_view body) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label) +
         "-----\n";
}
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct EntryCase {
  std::string label;
  std::function<std::string()> text;
  Kind kind;
  std::size_t chainLength = 0;
  std::string_view error = {};
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }
std::string caseName(const ::testing::TestParamInfo<EntryCase>& info) { return info.param.label; }

class CacheEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(CacheEntryTest, Reads) {
  ParsedEntry parsed = parseCacheEntry(GetParam().text());
  ASSERT_EQ(parsed.kind, GetParam().kind) << parsed.error;
  EXPECT_EQ(parsed.error, GetParam().error);
  EXPECT_EQ(parsed.value.chain.size(), GetParam().chainLength);
  EXPECT_EQ(parsed.value.chainDer.size(), GetParam().chainLength);
  EXPECT_EQ(parsed.value.key != nullptr, GetParam().kind == Kind::ok);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, CacheEntryTest,
    ::testing::Values(
        EntryCase{"pkcs8_key_and_chain", [] { return ecKey() + leafPem() + issuerPem(); }, Kind::ok, 2},
        EntryCase{"sec1_key", [] { return keyPem(testKey(ecdsa).get(), true) + leafPem(); }, Kind::ok, 1},
        EntryCase{"pkcs1_key", [] { return keyPem(testKey(rsa).get(), true) + leafPem(rsa); }, Kind::ok, 1},
        EntryCase{"blank_space_around", [] { return "\n \n" + ecKey() + "\n\n" + leafPem() + "  \n\t\n"; }, Kind::ok,
                  1},
        EntryCase{"crlf_lines", [] { return crlf(ecKey() + leafPem()); }, Kind::ok, 1},
        EntryCase{"key_alone", [] { return ecKey(); }, Kind::ok, 0},
        EntryCase{"empty", [] { return std::string(); }, Kind::damaged},
        EntryCase{"chain_without_key", [] { return leafPem() + issuerPem(); }, Kind::damaged},
        EntryCase{"certificate_before_key", [] { return leafPem() + ecKey(); }, Kind::damaged},
        EntryCase{"text_after_chain", [] { return ecKey() + leafPem() + "trailing words\n"; }, Kind::damaged},
        EntryCase{"second_key_after_chain", [] { return ecKey() + leafPem() + ecKey(); }, Kind::damaged},
        EntryCase{"text_before_key", [] { return "subject=example.com\n" + ecKey() + leafPem(); }, Kind::damaged},
        EntryCase{"truncated_block", [] { return ecKey() + leafPem().substr(0, 200); }, Kind::damaged},
        EntryCase{"end_of_other_label", [] { return ecKey() + block("CERTIFICATE", "AAAA").substr(0, 33) +
                                                     "-----END X509 CRL-----\n"; },
                  Kind::damaged},
        EntryCase{"certificate_not_der", [] { return ecKey() + block("CERTIFICATE", "AAAA"); }, Kind::damaged},
        EntryCase{"certificate_not_base64", [] { return ecKey() + block("CERTIFICATE", "!!!!"); }, Kind::damaged},
        EntryCase{"second_certificate_broken", [] { return ecKey() + leafPem() + block("CERTIFICATE", "!!!!"); },
                  Kind::damaged},
        EntryCase{"key_not_base64", [] { return block("PRIVATE KEY", "@@@@") + leafPem(); }, Kind::badKey, 0,
                  errors::kKeyUnparsable},
        EntryCase{"key_not_der", [] { return block("PRIVATE KEY", "AAAA") + leafPem(); }, Kind::badKey, 0,
                  errors::kKeyUnparsable},
        EntryCase{"key_label_lies", [] { return block("RSA PRIVATE KEY", "AAAA") + leafPem(); }, Kind::badKey, 0,
                  errors::kKeyUnparsable},
        EntryCase{"ed25519_key", [] { return keyPem(testing::ed25519Key().get()) + leafPem(); }, Kind::badKey, 0,
                  errors::kKeyTypeUnknown},
        EntryCase{"encrypted_key", [] { return block("ENCRYPTED PRIVATE KEY", "AAAA") + leafPem(); }, Kind::badKey,
                  0, errors::kKeyTypeUnknown}),
    caseName);

TEST(CacheEntry, EncodingReadsBackTheSameKeyAndChain) {
  for (KeyType type : {ecdsa, rsa}) {
    std::shared_ptr<EVP_PKEY> key = testKey(type);
    std::vector<testing::Der> chain{testing::derOf(testing::makeCert(key.get(), {}).get()),
                                    testing::derOf(testing::makeCert(testKey(ecdsa, 3).get(), {}).get())};
    boost::system::result<std::string> text = encodeCacheEntry(key.get(), chain);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("-----BEGIN PRIVATE KEY-----\n"));
    ParsedEntry parsed = parseCacheEntry(*text);
    ASSERT_EQ(parsed.kind, Kind::ok);
    EXPECT_EQ(parsed.value.chainDer, chain);
    EXPECT_EQ(EVP_PKEY_eq(parsed.value.key.get(), key.get()), 1);
  }
}

TEST(PemBlocks, Base64EdgesAndLineLength) {
  for (std::size_t length : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string text = pemEncode("TEST", bytes);
    EXPECT_EQ(text.back(), '\n');
    std::optional<std::vector<PemBlock>> blocks = splitPem(text);
    ASSERT_TRUE(blocks && blocks->size() == 1) << length;
    EXPECT_EQ((*blocks)[0].type, "TEST");
    EXPECT_EQ((*blocks)[0].der, bytes) << length;
    std::size_t longest = 0;
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      longest = std::max(longest, end - start);
    }
    EXPECT_LE(longest, 64u);
  }
  for (std::string_view body : {"AB=C", "A===", "AB=", "ABC", "AB==AB==", "ABCD=", "AB*D"}) {
    std::optional<std::vector<PemBlock>> blocks = splitPem(block("T", body));
    ASSERT_TRUE(blocks);
    EXPECT_FALSE((*blocks)[0].der) << body;
  }
  EXPECT_EQ((*splitPem(block("T", "QU JD\n RA==")))[0].der, (std::vector<std::uint8_t>{'A', 'B', 'C', 'D'}));
}

}  // namespace
}  // namespace onesite::certs
