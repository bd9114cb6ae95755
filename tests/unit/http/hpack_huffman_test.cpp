#include "http/hpack_huffman.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "unit/http/hpack_hex.hpp"

namespace onesite::http::hpack {
namespace {

using namespace std::string_view_literals;

using test::fromHex;
using test::toHex;

struct Vector {
  std::string_view plain;
  std::string_view code;  // hex
};

// Every byte value alone, then strings, as an independent encoder codes them.
constexpr Vector kVectors[] = {
#include "unit/http/hpack_huffman_vectors.inc"
};

TEST(Huffman, AgreesWithAnIndependentEncoder) {
  for (const Vector& v : kVectors) {
    std::string encoded;
    huffmanEncode(v.plain, encoded);
    EXPECT_EQ(toHex(encoded), v.code) << toHex(v.plain);
    EXPECT_EQ(huffmanEncodedLength(v.plain), v.code.size() / 2) << toHex(v.plain);

    std::string decoded = "kept";  // decoding appends
    ASSERT_TRUE(huffmanDecode(fromHex(v.code), decoded)) << v.code;
    EXPECT_EQ(decoded, "kept" + std::string(v.plain)) << v.code;
  }
}

TEST(Huffman, RefusesEndOfStringAndBadPadding) {
  struct Case {
    std::string_view code;  // hex
    bool ok;
    std::string_view plain;
    std::string_view why;
  };
  const Case cases[] = {
      {"", true, "", "nothing"},
      {"1f", true, "a", "'a' (00011) and three padding ones"},
      {"07", true, "0", "'0' (00000) and three padding ones"},
      {"ba007f", true, "B00", "'B' '0' '0' (17 bits) and seven ones: the longest padding"},
      {"fe", false, "", "a byte that is no padding and no complete code"},
      {"ff", false, "", "eight ones: padding longer than 7 bits"},
      {"1fff", false, "", "'a' then eleven ones"},
      {"18", false, "", "'a' padded with zeros"},
      {"1e", false, "", "'a' padded with 110"},
      {"fffffffc", false, "", "end-of-string (30 ones) then 00"},
      {"ffffffff", false, "", "end-of-string then padding ones"},
      {"1fffffffff", false, "", "'a', then end-of-string inside the string"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(huffmanDecode(fromHex(c.code), out), c.ok) << c.why;
    if (c.ok) {
      EXPECT_EQ(out, c.plain) << c.why;
    }
  }
}

}  // namespace
}  // namespace onesite::http::hpack
