#include "http/hpack_huffman.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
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

// A string that arrives in pieces, a byte at a time or cut once anywhere,
// decodes as it does whole: a code may be cut after any of its bits, and the
// longest codes carry up to 29 bits into the next piece.
TEST(Huffman, DecodesAStringFedInPieces) {
  for (const Vector& v : kVectors) {
    const std::vector<std::uint8_t> code = fromHex(v.code);
    const std::span<const std::uint8_t> all(code);
    for (std::size_t cut = 0; cut <= code.size(); ++cut) {
      HuffmanDecoder d;
      std::string out;
      ASSERT_TRUE(d.feed(all.first(cut), out)) << v.code;
      ASSERT_TRUE(d.feed(all.subspan(cut), out)) << v.code;
      EXPECT_TRUE(d.complete()) << v.code;
      EXPECT_EQ(out, v.plain) << v.code << " cut at " << cut;
    }
    HuffmanDecoder d;
    std::string out;
    for (std::size_t i = 0; i < code.size(); ++i) ASSERT_TRUE(d.feed(all.subspan(i, 1), out)) << v.code;
    EXPECT_TRUE(d.complete()) << v.code;
    EXPECT_EQ(out, v.plain) << v.code;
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
    // A byte at a time: the same verdict.
    HuffmanDecoder d;
    std::string pieces;
    bool fed = true;
    for (std::uint8_t b : fromHex(c.code)) fed = fed && d.feed(std::span<const std::uint8_t>(&b, 1), pieces);
    EXPECT_EQ(fed && d.complete(), c.ok) << c.why;
  }
}

}  // namespace
}  // namespace onesite::http::hpack
