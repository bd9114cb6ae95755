/*
 * Checks HPACK integer coding, the decoder and the encoder against worked byte sequences, then
 * runs encoder and decoder against each other. Test blocks are written as hex, turned into bytes
 * for the decoder, and the fields that come out land in a collecting sink; the encoder's bytes go
 * the other way, back to hex. Besides the fields, most checks compare the dynamic table, because
 * both ends must hold the same entries for later indices to mean the same thing. That table lives
 * on from block to block, so the blocks of a sequence must run in order through one coder, while
 * independent cases each get a fresh one.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/hpack_decoder.hpp"
#include "http/hpack_encoder.hpp"
#include "http/hpack_integer.hpp"
#include "unit/http/hpack_hex.hpp"

namespace onesite::http::hpack {
namespace {

using test::fromHex;
using test::toHex;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies each field into owned strings, so the results outlive the views passed in. It returns
// false on the field that reaches stopAfter: with stopAfter = 1 the first field is still stored
// and the answer is already false. The default, SIZE_MAX, lets every block run to its end.
struct Collect final : Decoder::FieldSink {
  Fields fields;
  std::size_t stopAfter = SIZE_MAX;
  bool field(std::string_view name, std::string_view value) override {
    fields.emplace_back(name, value);
    return fields.size() < stopAfter;
  }
};

// Index 0 is the newest entry, so the result lines up with the expected tables, which are written
// newest first. The strings are copied, so the snapshot holds when the table changes later.
Fields entries(const DynamicTable& t) {
  Fields out;
  for (std::size_t i = 0; i < t.count(); ++i) out.emplace_back(t.at(i).name, t.at(i).value);
  return out;
}

// beginBlock must run before the first field, because table size updates are only legal at the
// start of a block. The encoder is taken by reference: its table changes here, and a second call
// with the same fields can give shorter output.
std::string encodeBlock(Encoder& e, const Fields& fields) {
  std::string out;
  e.beginBlock(out);
  for (const auto& [name, value] : fields) e.field(name, value, out);
  return out;
}

// Decodes the whole block in one call. The byte buffer dies on return, which is fine because
// Collect has copied what it was given.
DecodeResult decodeHex(Decoder& d, std::string_view hex, Collect& sink) {
  std::vector<std::uint8_t> bytes = fromHex(hex);
  return d.decode(bytes, sink);
}

// The block cut before each offset in `cuts` (ascending), decoded fragment by
// fragment as a connection hands them over.
DecodeResult decodeCut(Decoder& d, std::span<const std::uint8_t> block, std::vector<std::size_t> cuts,
                       Collect& sink) {
  // The end of the block becomes the last cut, so the loop needs no special case for the tail. A
  // block of 5 bytes with cuts {2, 2} gives bytes 0-1, an empty fragment, then bytes 2-4.
  cuts.push_back(block.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    // Only the final piece carries the end-of-block flag, even when that piece is empty because
    // the last cut was already at the end. Cuts must not descend, or the length would wrap around.
    DecodeResult r = d.decodeFragment(block.subspan(from, cuts[i] - from), i + 1 == cuts.size(), sink);
    // The first failure ends the run, so the caller sees the error from the fragment that caused
    // it.
    if (!r.ok()) return r;
    from = cuts[i];
  }
  // A default-made result counts as success; the callers' ok() checks depend on that.
  return {};
}

// ---------------------------------------------------------------------------
// Integers with an N-bit prefix

TEST(HpackInteger, EncodesAndDecodesTheExamples) {
  // flags holds the bits of the first byte above the prefix; the encoder has to merge them with
  // the value and the decoder has to mask them off.
  struct Case {
    std::uint32_t value;
    unsigned prefix;
    std::uint8_t flags;
    std::string_view hex;
  };
  // How 1337 is built with a 5-bit prefix: 31 fills the prefix and leaves 1306 = 10 * 128 + 26.
  // The low seven bits go first with the continuation bit set, 26 + 128 = 0x9a, then 10 = 0x0a.
  // For UINT32_MAX the rest is 0xffffffe0, which takes five continuation bytes, the last holding
  // just the top four bits.
  const Case cases[] = {
      {10, 5, 0x00, "0a"},                    // fits the prefix
      {1337, 5, 0x00, "1f9a0a"},              // two continuation bytes
      {42, 8, 0x00, "2a"},                    // prefix of a whole byte
      {10, 5, 0xe0, "ea"},                    // bits above the prefix are kept apart
      {30, 5, 0x00, "1e"},                    // largest without continuation
      {31, 5, 0x00, "1f00"},                  // all prefix ones, then a zero byte
      {UINT32_MAX, 5, 0x00, "1fe0ffffff0f"},  // the largest value
      {127, 7, 0x80, "ff00"},
  };
  for (const Case& c : cases) {
    std::string out;
    encodeInteger(c.flags, c.prefix, c.value, out);
    EXPECT_EQ(toHex(out), c.hex) << c.value;

    std::vector<std::uint8_t> in = fromHex(c.hex);
    // decodeInteger moves pos past what it read, so comparing it with the input size below shows
    // that no byte was left over and none was read twice.
    std::size_t pos = 0;
    std::uint32_t value = 0;
    EXPECT_EQ(decodeInteger(in, pos, c.prefix, value), IntegerStatus::ok) << c.hex;
    EXPECT_EQ(value, c.value) << c.hex;
    EXPECT_EQ(pos, in.size()) << c.hex;
  }
}

// Two separate limits are covered: the value must fit 32 bits, and the number of continuation
// bytes is capped even if they add nothing to the value.
TEST(HpackInteger, RefusesTruncatedAndOversizedIntegers) {
  struct Case {
    std::string_view hex;  // with a 5-bit prefix
    IntegerStatus status;
    std::string_view why;
  };
  // The 2^32 case is the encoding of UINT32_MAX with its first continuation byte raised from e0 to
  // e1, one more. The two zero-filled cases both stand for 31; five continuation bytes pass and
  // the sixth is refused.
  const Case cases[] = {
      {"1f", IntegerStatus::truncated, "no continuation byte"},
      {"1f9a", IntegerStatus::truncated, "ends on a byte that announces more"},
      {"1fe1ffffff0f", IntegerStatus::overflow, "2^32"},
      {"1fffffffff7f", IntegerStatus::overflow, "far above 2^32"},
      {"1f8080808000", IntegerStatus::ok, "31 with five continuation bytes of zeros"},
      {"1f808080808000", IntegerStatus::overflow, "six continuation bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> in = fromHex(c.hex);
    std::size_t pos = 0;
    std::uint32_t value = 0;
    EXPECT_EQ(decodeInteger(in, pos, 5, value), c.status) << c.why;
  }
}

// ---------------------------------------------------------------------------
// The single-field examples: each from an empty table.

TEST(HpackDecoder, DecodesEachKindOfFieldRepresentation) {
  // fields is what the sink must receive; table and size are the dynamic table afterwards.
  struct Case {
    std::string_view kind;
    std::string_view hex;
    Fields fields;
    Fields table;
    std::uint32_t size;
  };
  // Only the first kind leaves an entry behind, of 10 + 13 + 32 = 55 bytes: name, value and the
  // fixed overhead for each entry. The other three must leave the table empty.
  const Case cases[] = {
      {"literal with indexing", "400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {{"custom-key", "custom-header"}}, {{"custom-key", "custom-header"}}, 55},
      {"literal without indexing", "040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0},
      {"literal never indexed", "1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0},
      {"indexed", "82", {{":method", "GET"}}, {}, 0},
  };
  for (const Case& c : cases) {
    Decoder d;
    Collect sink;
    ASSERT_TRUE(decodeHex(d, c.hex, sink).ok()) << c.kind;
    EXPECT_EQ(sink.fields, c.fields) << c.kind;
    EXPECT_EQ(entries(d.table()), c.table) << c.kind;
    EXPECT_EQ(d.table().size(), c.size) << c.kind;
  }
}

// ---------------------------------------------------------------------------
// The request and response sequences: three blocks each, one connection.

struct Block {
  // One header block with the state it must leave. size is counted on the plain strings, so it is
  // the same for the Huffman and the plain form of a block.
  std::string_view hex;
  Fields fields;
  Fields table;  // afterwards, newest first
  std::uint32_t size;
};

// The three blocks depend on each other: the second and third hold indices into entries that the
// earlier ones inserted.
struct Sequence {
  std::string_view name;
  std::uint32_t tableSize;  // the peer's; below 4096 the encoder starts with a size update
  Encoder::Huffman huffman;
  std::array<Block, 3> blocks;
  // What our encoder sends where its choice differs: empty means `hex`.
  std::array<std::string_view, 3> ours;
};

// The first three fields match static entries in full and become one byte each; only the authority
// enters the table, hence one entry in kRequestTable1.
const Fields kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2 = {{":method", "GET"},
                          {":scheme", "http"},
                          {":path", "/"},
                          {":authority", "www.example.com"},
                          {"cache-control", "no-cache"}};
const Fields kRequest3 = {{":method", "GET"},
                          {":scheme", "https"},
                          {":path", "/index.html"},
                          {":authority", "www.example.com"},
                          {"custom-key", "custom-value"}};
// Sizes grow by one entry per request: 10 + 15 + 32 = 57, then 13 + 8 + 32 = 53 more makes 110,
// then 10 + 12 + 32 = 54 more makes 164. Nothing is evicted at 4096.
const Fields kRequestTable1 = {{":authority", "www.example.com"}};
const Fields kRequestTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kRequestTable3 = {
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

constexpr std::string_view kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT";
constexpr std::string_view kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
constexpr std::string_view kLocation = "https://www.example.com";
constexpr std::string_view kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields kResponse1 = {{":status", "302"},
                           {"cache-control", "private"},
                           {"date", std::string(kDate1)},
                           {"location", std::string(kLocation)}};
const Fields kResponse2 = {{":status", "307"},
                           {"cache-control", "private"},
                           {"date", std::string(kDate1)},
                           {"location", std::string(kLocation)}};
const Fields kResponse3 = {{":status", "200"},
                           {"cache-control", "private"},
                           {"date", std::string(kDate2)},
                           {"location", std::string(kLocation)},
                           {"content-encoding", "gzip"},
                           {"set-cookie", std::string(kCookie)}};
// The entries take 63, 65, 52 and 42 bytes, 222 together, which leaves 34 of the 256 free: less
// than the next new entry needs.
const Fields kResponseTable1 = {{"location", std::string(kLocation)},
                                {"date", std::string(kDate1)},
                                {"cache-control", "private"},
                                {":status", "302"}};
// Inserting the 307 status (42 bytes) would make 264, so the oldest entry, the 302 status, also 42
// bytes, goes first and the size stays 222.
const Fields kResponseTable2 = {{":status", "307"},
                                {"location", std::string(kLocation)},
                                {"date", std::string(kDate1)},
                                {"cache-control", "private"}};
// The new date evicts cache-control (222 - 52 + 65 = 235), and content-encoding evicts the old
// date (235 - 65 + 52 = 222). The cookie takes 98, so at most 158 may remain: dropping location
// leaves 159, one too many, so the 307 status goes as well, and 117 + 98 = 215.
const Fields kResponseTable3 = {
    {"set-cookie", std::string(kCookie)}, {"content-encoding", "gzip"}, {"date", std::string(kDate2)}};

// Each exchange appears twice, plain and Huffman-coded, with the same fields, tables and sizes.
// The decoder must accept both forms, and the encoder must produce the one that its coding mode
// selects.
const Sequence kSequences[] = {
    {"requests",
     4096,
     Encoder::Huffman::never,
     {{
         {"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kRequestTable1, 57},
         {"8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kRequestTable2, 110},
         {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kRequest3, kRequestTable3, 164},
     }},
     {}},
    {"requests, Huffman",
     4096,
     Encoder::Huffman::whenShorter,
     {{
         {"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kRequestTable1, 57},
         {"8286 84be 5886 a8eb 1064 9cbf", kRequest2, kRequestTable2, 110},
         {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3, kRequestTable3, 164},
     }},
     {}},
    {"responses",
     256,
     Encoder::Huffman::never,
     {{
         {"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
          "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
          kResponse1, kResponseTable1, 222},
         {"4803 3330 37c1 c0bf", kResponse2, kResponseTable2, 222},
         {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
          "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
          "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
          kResponse3, kResponseTable3, 215},
     }},
     {}},
    {"responses, Huffman",
     256,
     Encoder::Huffman::whenShorter,
     {{
         {"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
          "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
          kResponse1, kResponseTable1, 222},
         {"4883 640e ffc1 c0bf", kResponse2, kResponseTable2, 222},
         {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
          "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
          kResponse3, kResponseTable3, 215},
     }},
     // "307" codes to three bytes either way; we send equal lengths plain.
     {"", "4803 3330 37c1 c0bf", ""}},
};

// "3fe101": the size update to 256 a peer's encoder sends first.
std::string sizeUpdatePrefix(std::uint32_t tableSize) { return tableSize == 256 ? "3fe101" : ""; }

// toHex prints no spaces, so expected text has to lose its grouping before it is compared. Text
// for the decoder can keep it, since fromHex skips spaces.
std::string withoutSpaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

TEST(HpackDecoder, DecodesTheExampleSequences) {
  for (const Sequence& seq : kSequences) {
    // One decoder serves all three blocks, so the table built by one block is there for the next.
    Decoder d;
    for (std::size_t i = 0; i < seq.blocks.size(); ++i) {
      const Block& b = seq.blocks[i];
      Collect sink;
      // Only the first block may get the update: the size then holds for the rest of the sequence.
      // In 3fe101 the prefix gives 31 and the two bytes 97 and 1 * 128, which makes 256. Without
      // it the decoder would keep its larger table and the evictions expected below would not
      // happen.
      std::string hex = (i == 0 ? sizeUpdatePrefix(seq.tableSize) : "") + std::string(b.hex);
      ASSERT_TRUE(decodeHex(d, hex, sink).ok()) << seq.name << " #" << i;
      EXPECT_EQ(sink.fields, b.fields) << seq.name << " #" << i;
      EXPECT_EQ(entries(d.table()), b.table) << seq.name << " #" << i;
      EXPECT_EQ(d.table().size(), b.size) << seq.name << " #" << i;
    }
  }
}

// A block cut anywhere, in two or three fragments, decodes to the same
// fields and table as when whole: every integer, string and Huffman code may
// straddle a fragment boundary.
TEST(HpackDecoder, DecodesBlocksCutAnywhere) {
  for (const Sequence& seq : kSequences) {
    for (std::size_t i = 0; i < seq.blocks.size(); ++i) {
      std::vector<std::uint8_t> block =
          fromHex((i == 0 ? sizeUpdatePrefix(seq.tableSize) : "") + std::string(seq.blocks[i].hex));
      // Covers each pair a <= b, so empty fragments at the front, in the middle and at the end are
      // included. A block of 20 bytes gives 21 * 22 / 2 = 231 pairs, so the time grows with the
      // square of the block length.
      for (std::size_t a = 0; a <= block.size(); ++a) {
        for (std::size_t b = a; b <= block.size(); ++b) {
          Decoder d;
          // The decoder is new for each pair of cuts, so the earlier blocks are replayed whole to
          // rebuild the table that this block's indices refer to.
          for (std::size_t j = 0; j < i; ++j) {
            Collect earlier;
            std::vector<std::uint8_t> whole =
                fromHex((j == 0 ? sizeUpdatePrefix(seq.tableSize) : "") + std::string(seq.blocks[j].hex));
            ASSERT_TRUE(d.decode(whole, earlier).ok());
          }
          Collect sink;
          ASSERT_TRUE(decodeCut(d, block, {a, b}, sink).ok()) << seq.name << " #" << i << " cut " << a << "," << b;
          ASSERT_EQ(sink.fields, seq.blocks[i].fields) << seq.name << " #" << i << " cut " << a << "," << b;
          ASSERT_EQ(entries(d.table()), seq.blocks[i].table) << seq.name << " #" << i << " cut " << a << "," << b;
          // Once the block has ended no field may be left pending, wherever the cuts fell.
          ASSERT_EQ(d.unfinishedFieldSize(), 0u);
        }
      }
    }
  }
}

TEST(HpackEncoder, EncodesTheExampleSequences) {
  for (const Sequence& seq : kSequences) {
    Encoder e(seq.huffman);
    // Announced before the first block, so that the update leads it. At 4096 nothing is announced
    // and the expected output has no update.
    if (seq.tableSize != 4096) e.setPeerTableSize(seq.tableSize);
    for (std::size_t i = 0; i < seq.blocks.size(); ++i) {
      const Block& b = seq.blocks[i];
      // The encoder may choose another valid form than the worked bytes, and ours then replaces
      // them. The tables must match either way, as the form of a string has no effect on its
      // entry.
      std::string_view expected = seq.ours[i].empty() ? b.hex : seq.ours[i];
      std::string prefix = i == 0 ? sizeUpdatePrefix(seq.tableSize) : "";
      EXPECT_EQ(toHex(encodeBlock(e, b.fields)), prefix + withoutSpaces(expected)) << seq.name << " #" << i;
      EXPECT_EQ(entries(e.table()), b.table) << seq.name << " #" << i;
      EXPECT_EQ(e.table().size(), b.size) << seq.name << " #" << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Decoder: blocks that are compression errors, and the edges that are not

TEST(HpackDecoder, RefusesMalformedBlocks) {
  // ok is the verdict on the block as a whole. Blocks that merely stop too early are refused only
  // because the end of the block is flagged.
  struct Case {
    std::string_view hex;
    bool ok;
    std::string_view why;
  };
  // Static entries end at index 61 and dynamic ones start at 62, so be (0x80 + 62) and 7e (0x40 +
  // 62) point just past an empty table. For the size limit, 3fe11f is 31 + 97 + 31 * 128 = 4096,
  // and e2 in place of e1 makes it 4097.
  const Case cases[] = {
      {"", true, "an empty block"},
      {"80", false, "index 0"},
      {"bd", true, "index 61: the last static entry"},
      {"be", false, "index 62 with an empty dynamic table"},
      {"7e 0161", false, "literal whose name index is beyond the tables"},
      {"3fe11f", true, "size update to 4096, our limit"},
      {"3fe21f", false, "size update to 4097"},
      {"20 3fe11f 82", true, "two size updates, then a field"},
      {"20 20 20", false, "three size updates"},
      {"82 20", false, "size update after a field"},
      {"ff", false, "index with its continuation byte missing"},
      {"ff ffffffff0f", false, "index above 2^32"},
      {"ff 808080808000", false, "index with six continuation bytes"},
      {"40", false, "literal ends before its name"},
      {"40 0561 62", false, "name longer than the rest of the block"},
      {"40 0161 7f", false, "value length cut short"},
      {"40 0161 0261", false, "value longer than the rest of the block"},
      {"40 84ffffffff 0161", false, "Huffman name holding end-of-string"},
      {"40 81ff 0161", false, "Huffman name with 8 bits of padding"},
      {"00 0161 8118", false, "Huffman value padded with zeros"},
      {"10 0161 811f", true, "never-indexed literal with Huffman value 'a'"},
      {"40 0161 00", true, "indexed literal with an empty value"},
      {"40 00 00", true, "indexed literal with an empty name and value"},
  };
  for (const Case& c : cases) {
    // A new decoder for each case is required, because one that has failed refuses everything
    // after it.
    Decoder d;
    Collect sink;
    DecodeResult r = decodeHex(d, c.hex, sink);
    EXPECT_EQ(r.ok(), c.ok) << c.why << ": " << r.error;
    // The same verdict wherever the block is cut.
    std::vector<std::uint8_t> block = fromHex(c.hex);
    // Runs from 0 to the full length inclusive, so an empty first fragment and an empty last one
    // are tried too. Either fragment may report the error; decodeCut passes on whichever comes
    // first.
    for (std::size_t at = 0; at <= block.size(); ++at) {
      Decoder cut;
      Collect cutSink;
      EXPECT_EQ(decodeCut(cut, block, {at}, cutSink).ok(), c.ok) << c.why << ", cut at " << at;
    }
  }
}

// What a field cut at the end of a fragment counts so far: 32, its name and
// the bytes of its value that have arrived (decoded, for Huffman).
TEST(HpackDecoder, CountsTheUnfinishedField) {
  // size is read between the two fragments, while the field is still open; fields is checked after
  // the second.
  struct Case {
    std::string_view first;  // hex of the first fragment
    std::size_t size;        // unfinished after it
    std::string_view rest;   // hex of the fragment that ends the block
    Fields fields;
  };
  // Worked sizes: a name of one byte and two value bytes give 32 + 1 + 2 = 35; ":path" from the
  // static table and two bytes give 32 + 5 + 2 = 39. In 18c6 three 5-bit codes are complete and
  // one bit is left over, so the value counts 3 and the total is 32 + 1 + 3 = 36. The 32 counts as
  // soon as a literal has begun, even with its name index incomplete.
  const Case cases[] = {
      {"", 0, "82", {{":method", "GET"}}},
      {"82", 0, "", {{":method", "GET"}}},
      {"0f", 32, "2e 00", {{"www-authenticate", ""}}},                  // a name index in two pieces
      {"40", 32, "0161 0162", {{"a", "b"}}},                            // nothing of the name yet
      {"40 0361 62", 34, "63 0162", {{"abc", "b"}}},                    // half a name
      {"40 0161 05 6162", 35, "636465", {{"a", "abcde"}}},              // a name and two bytes of value
      {"04 05 6162", 39, "636465", {{":path", "abcde"}}},              // a name from the static table
      {"00 0161 85 18c6", 36, "318c63", {{"a", "aaaaaaaa"}}},          // 3 Huffman 'a' in 16 bits
      {"00 0161 81", 33, "1f", {{"a", "a"}}},                           // a value length, no byte of it
  };
  for (const Case& c : cases) {
    Decoder d;
    Collect sink;
    std::vector<std::uint8_t> first = fromHex(c.first), rest = fromHex(c.rest);
    // Stopping in mid-field is no error as long as the block is not marked as ended.
    ASSERT_TRUE(d.decodeFragment(first, false, sink).ok()) << c.first;
    EXPECT_EQ(d.unfinishedFieldSize(), c.size) << c.first;
    // An empty rest is valid too: it only ends a block whose last field was already complete.
    ASSERT_TRUE(d.decodeFragment(rest, true, sink).ok()) << c.first;
    EXPECT_EQ(d.unfinishedFieldSize(), 0u) << c.first;
    EXPECT_EQ(sink.fields, c.fields) << c.first;
  }
}

// After an error the table can no longer be relied on to match the peer's. The second block would
// decode in a fresh decoder, since 82 needs only the static table, so its refusal must come from
// the remembered failure.
TEST(HpackDecoder, AFailedDecoderStaysFailed) {
  Decoder d;
  Collect sink;
  std::vector<std::uint8_t> bad = fromHex("80"), good = fromHex("82");
  EXPECT_FALSE(d.decodeFragment(bad, false, sink).ok());
  EXPECT_FALSE(d.decode(good, sink).ok());
  EXPECT_TRUE(sink.fields.empty());
}

TEST(HpackDecoder, KeepsTheTableInStepWhenTheSinkStops) {
  Decoder d;
  // The first two request blocks fill the table with two entries, which the third block then
  // refers to.
  Collect warmUp;
  ASSERT_TRUE(decodeHex(d, "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", warmUp).ok());
  ASSERT_TRUE(decodeHex(d, "8286 84be 5808 6e6f 2d63 6163 6865", warmUp).ok());

  Collect stopping;
  // The sink declines more on its very first field, before the block reaches the literal that must
  // be inserted.
  stopping.stopAfter = 1;
  // A sink that stops is not a decoding error: the rest of the block is still parsed, and the
  // result is ok.
  ASSERT_TRUE(
      decodeHex(d, "8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", stopping).ok());
  EXPECT_EQ(stopping.fields, (Fields{{":method", "GET"}}));
  // custom-key comes last in the block, long after the sink stopped, so finding it here shows that
  // insertion went on without delivery.
  EXPECT_EQ(entries(d.table()), kRequestTable3);
}

TEST(HpackDecoder, AnEntryLargerThanTheTableEmptiesIt) {
  struct Case {
    std::size_t valueLen;
    std::size_t count;
    std::uint32_t size;
  };
  const Case cases[] = {
      {4063, 1, 4096},  // 1 + 4063 + 32: exactly the table; the earlier entry goes
      {4064, 0, 0},     // one byte more: nothing stays
  };
  for (const Case& c : cases) {
    Decoder d;
    Collect sink;
    // Puts one entry of 57 bytes in the table first, so that both cases have something to evict.
    ASSERT_TRUE(decodeHex(d, "8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", sink).ok());
    // A literal with indexing and a new name of one byte. The length follows with a 7-bit prefix
    // and flags 0, meaning no Huffman coding: 4063 becomes 7f e0 1e, as 127 + 96 + 30 * 128.
    std::vector<std::uint8_t> block = {0x40, 0x01, 'a'};
    std::string len;
    encodeInteger(0x00, 7, static_cast<std::uint32_t>(c.valueLen), len);
    block.insert(block.end(), len.begin(), len.end());
    block.insert(block.end(), c.valueLen, 'x');
    ASSERT_TRUE(d.decode(block, sink).ok()) << c.valueLen;
    // The field reaches the sink even if the table cannot hold it. back() is used because the sink
    // still has the four fields of the warm-up block.
    EXPECT_EQ(sink.fields.back(), (std::pair<std::string, std::string>{"a", std::string(c.valueLen, 'x')}));
    EXPECT_EQ(d.table().count(), c.count) << c.valueLen;
    EXPECT_EQ(d.table().size(), c.size) << c.valueLen;
  }
}

// A literal may name the dynamic entry that its own insertion evicts.
TEST(HpackDecoder, NameFromAnEntryItsOwnInsertEvicts) {
  Decoder d;
  Collect sink;
  // Table of 100 bytes; a: b (34 bytes), then custom-key: custom-header (55).
  ASSERT_TRUE(
      decodeHex(d, "3f45 4001 6101 62 400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", sink).ok());
  // Name index 62, value of 20 bytes: 10 + 20 + 32 = 62 more evicts both, and
  // the new entry's bytes start where the old ones did.
  ASSERT_TRUE(decodeHex(d, "7e 14 6162636465666768696a6b6c6d6e6f7071727374", sink).ok());
  // The two old entries take 34 + 55 = 89 bytes, and only 38 may stay beside the new 62. The name
  // must therefore be read out before its source entry is dropped or overwritten.
  EXPECT_EQ(sink.fields.back(), (std::pair<std::string, std::string>{"custom-key", "abcdefghijklmnopqrst"}));
  EXPECT_EQ(entries(d.table()), (Fields{{"custom-key", "abcdefghijklmnopqrst"}}));
  EXPECT_EQ(d.table().size(), 62u);
}

// ---------------------------------------------------------------------------
// Encoder: what each kind of response field becomes

TEST(HpackEncoder, ChoosesARepresentationPerField) {
  // start may be just the beginning of the encoding, enough to show which representation was
  // chosen.
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view start;  // hex the encoding starts with
    bool indexed;            // added to the dynamic table
  };
  // One byte past the encoder's own limit, taken from its constant so the case still tests the
  // edge if the limit moves.
  const std::string longValue(Encoder::kMaxIndexedValue + 1, 'v');
  // The first byte tells the form: 88 is a full static match, 48 is 0x40 + 8 for indexing with a
  // static name, 40 is indexing with a new name, and 00 and 0f go without indexing. 0f0f is name
  // index 15 + 15 = 30, too large for the 4-bit prefix.
  const Case cases[] = {
      {":status", "200", "88", false},
      {":status", "404", "8d", false},
      {":status", "301", "48826401", true},  // name from the static table
      {"content-type", "text/html; charset=utf-8", "5f92", true},
      // A file fetched again repeats its length and date: indexed.
      {"content-length", "1234", "5c8308996b", true},
      {"last-modified", "Mon, 21 Oct 2013 20:13:21 GMT", "6c", true},
      // Different for each range: without indexing.
      {"content-range", "bytes 0-1/2", "0f0f", false},
      {"x-long", longValue, "00", false},  // too long to be worth a table slot
      {"x-cache", "1", "4085", true},      // new name, Huffman-coded
      {"x", "1", "400178", true},          // "x" codes to a byte too: sent plain
  };
  for (const Case& c : cases) {
    // With a fresh encoder the table count after one field can only show what that field did.
    Encoder e;
    std::string out;
    e.beginBlock(out);
    e.field(c.name, c.value, out);
    EXPECT_EQ(toHex(out).substr(0, c.start.size()), c.start) << c.name;
    EXPECT_EQ(e.table().count(), c.indexed ? 1u : 0u) << c.name;

    // Decoding the output also covers the bytes that start leaves out.
    Decoder d;
    Collect sink;
    std::vector<std::uint8_t> bytes(out.begin(), out.end());
    ASSERT_TRUE(d.decode(bytes, sink).ok()) << c.name;
    EXPECT_EQ(sink.fields, (Fields{{std::string(c.name), std::string(c.value)}})) << c.name;
  }
}

// Tests below address these fields by position, such as 2 for the date and 6 for content-length,
// and expect exact indices. Adding or moving a field means updating them.
const Fields kTypicalResponse = {
    {":status", "200"},
    {"content-type", "text/html; charset=utf-8"},
    {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
    {"etag", "\"5f1a-2c\""},
    {"accept-ranges", "bytes"},
    {"cache-control", "max-age=60"},
    {"content-length", "1234"},
};

TEST(HpackEncoder, ARepeatedResponseShrinksToIndices) {
  Encoder e;
  std::string first = encodeBlock(e, kTypicalResponse);
  // Six of the seven fields enter the table. The last one inserted, content-length, is index 62
  // (be) and the first, content-type, is 62 + 5 = 67 (c3). The repeat inserts nothing, so the
  // indices do not shift while it is written.
  std::string second = encodeBlock(e, kTypicalResponse);
  // One byte for each field.
  EXPECT_EQ(toHex(second), withoutSpaces("88 c3 c2 c1 c0 bf be"));
  EXPECT_LT(second.size(), first.size());
}

// A whole block encodes to exactly what its fields encode to one by one,
// whether its bytes are made afresh or copied from a like block before it:
// a twin encoder fed field by field must produce the same bytes, and the
// decoder must get the fields back with its table in step, at every step.
TEST(HpackEncoder, AWholeBlockEncodesAsItsFieldsWould) {
  // Applies the changes first and shortens afterwards, so positions refer to the full response and
  // must be below its length. The default keep of 99 is more than the field count and leaves all
  // of them.
  auto with = [](std::initializer_list<std::pair<std::size_t, std::string>> changes, std::size_t keep = 99) {
    Fields f = kTypicalResponse;
    for (const auto& [i, value] : changes) f[i].second = value;
    f.resize(std::min(keep, f.size()));
    return f;
  };
  Fields longer = kTypicalResponse;
  longer.emplace_back("x-extra", "1");
  Fields reordered = kTypicalResponse;
  std::swap(reordered[1], reordered[2]);
  // split and joined give the same bytes when names and values are run together, and differ only
  // in where they are cut. An encoder that compared just the joined bytes with the block before
  // would wrongly reuse its output.
  Fields split = {{":status", "200"}, {"content-type", "text/html; charset=utf-8"}};
  Fields joined = {{":status", "200"}, {"content-typetext/html;", " charset=utf-8"}};
  // Conditions that may apply before a step's block; the defaults mean none.
  struct Step {
    std::string_view what;
    Fields fields;
    std::vector<std::uint32_t> announced = {};  // SETTINGS values received before the block
    bool trimBefore = false;
    std::string_view loneField = {};  // a field encoded on its own before the block (an interim head)
  };
  // The order matters, since each step starts from the tables and the remembered block that the
  // steps before it left. The typical response needs 333 bytes of table, so at 256 it cannot be
  // held whole and a repeat cannot consist of indices alone.
  const Step steps[] = {
      {"first", kTypicalResponse},
      {"repeated", kTypicalResponse},
      {"repeated again", kTypicalResponse},
      {"a value of the same length changed", with({{6, "1235"}})},
      {"back to the first", kTypicalResponse},
      {"the date moved on", with({{2, "Mon, 21 Oct 2013 20:13:22 GMT"}})},
      {"repeated after the date", with({{2, "Mon, 21 Oct 2013 20:13:22 GMT"}})},
      {"a field fewer", with({}, 6)},
      {"a prefix", with({}, 2)},
      {"a field more", longer},
      {"repeated with it", longer},
      {"two fields swapped", reordered},
      {"a name and value cut elsewhere", split},
      {"the same bytes, cut elsewhere", joined},
      {"no size change announced", kTypicalResponse, {4096}},
      {"repeated after it", kTypicalResponse},
      {"a smaller table", kTypicalResponse, {256}},
      {"repeated in it", kTypicalResponse},
      {"an empty table", kTypicalResponse, {0}},
      {"repeated without a table", kTypicalResponse},
      {"the table back", kTypicalResponse, {0, 4096}},
      {"repeated", kTypicalResponse},
      {"after an interim head", kTypicalResponse, {}, false, "x-interim"},
      {"after memory was given back", kTypicalResponse, {}, true},
      {"repeated", kTypicalResponse},
      {"nothing but the status", {{":status", "200"}}},
      {"an empty value", {{":status", "200"}, {"x-empty", ""}}},
      {"repeated", {{":status", "200"}, {"x-empty", ""}}},
  };
  // The whole list runs once for each coding, with new encoders and a new decoder, so no state
  // crosses over.
  for (Encoder::Huffman coding : {Encoder::Huffman::never, Encoder::Huffman::whenShorter}) {
    Encoder whole(coding);
    Encoder byField(coding);
    Decoder d;
    for (const Step& step : steps) {
      // Both encoders must hear the same values in the same order, or their tables and updates
      // would part. The decoder is not told: it learns the sizes from the updates inside the
      // blocks.
      for (std::uint32_t v : step.announced) {
        whole.setPeerTableSize(v);
        byField.setPeerTableSize(v);
      }
      // Only one twin gives its memory back. Its next block must still equal that of the untrimmed
      // twin, so trimming may cost work but not change output.
      if (step.trimBefore) whole.trim();
      // The extra field goes through both encoders and the decoder, because it changes the table
      // that the next block builds on.
      if (!step.loneField.empty()) {
        std::string a, b;
        whole.beginBlock(a);
        whole.field(step.loneField, "1", a);
        byField.beginBlock(b);
        byField.field(step.loneField, "1", b);
        ASSERT_EQ(toHex(a), toHex(b)) << step.what;
        Collect sink;
        ASSERT_TRUE(d.decode(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), sink).ok());
      }
      std::vector<Field> fields;
      for (const auto& [name, value] : step.fields) fields.push_back({name, value});
      // Starts with text already in the string, to show that block() appends and leaves what is
      // there alone. The six bytes are removed again before comparing and decoding.
      std::string block = "prefix";
      whole.block(fields, block);
      ASSERT_EQ(block.substr(0, 6), "prefix") << step.what;
      block.erase(0, 6);
      // The twin is encoded in each step, also to keep its table level with the other encoder for
      // the steps that follow.
      EXPECT_EQ(toHex(block), toHex(encodeBlock(byField, step.fields))) << step.what;

      Collect sink;
      ASSERT_TRUE(d.decode(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), sink).ok())
          << step.what;
      EXPECT_EQ(sink.fields, step.fields) << step.what;
      EXPECT_EQ(entries(d.table()), entries(whole.table())) << step.what;
      EXPECT_EQ(d.table().maxSize(), whole.table().maxSize()) << step.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Encoder and decoder together over many responses and table size changes

Fields response(int i) {
  static constexpr std::string_view kTypes[] = {"text/html; charset=utf-8", "text/css", "image/png",
                                                "application/javascript"};
  static constexpr std::string_view kStatus[] = {"200", "200", "304", "404", "206", "200"};
  const int file = i % 10;
  // Moves on every third response and stays within 10 to 59, so it has two digits throughout: i =
  // 199 gives 10 + 66 % 50 = 26.
  std::string sec = std::to_string(10 + i / 3 % 50);
  Fields f = {{":status", std::string(kStatus[i % 6])},
              {"content-type", std::string(kTypes[file % 4])},
              {"date", "Mon, 21 Oct 2013 20:13:" + sec + " GMT"},
              {"etag", "\"" + std::to_string(1000 + file) + "-" + std::to_string(file * 37) + "\""},
              {"last-modified", "Sun, 20 Oct 2013 1" + std::to_string(file) + ":00:00 GMT"},
              {"accept-ranges", "bytes"},
              {"cache-control", "max-age=60"},
              {"strict-transport-security", "max-age=63072000"},
              {"content-length", std::to_string(file * 997)}};
  // i % 6 == 4 is the same condition that picks status 206 above, so partial responses are the
  // ones that carry a range.
  if (i % 6 == 4) f.emplace_back("content-range", "bytes 0-99/" + std::to_string(file * 997));
  if (i % 7 == 0) f.emplace_back("x-trace", std::string(300, static_cast<char>('a' + i % 26)));
  if (i % 5 == 0) f.emplace_back("x-request-id", std::to_string(i * 7919));
  return f;
}

TEST(HpackEncoder, StaysInStepWithADecoderAcrossTableSizeChanges) {
  // Changes must be listed by ascending beforeBlock, since only the next one in line is compared
  // with the current block.
  struct Change {
    int beforeBlock;
    std::vector<std::uint32_t> announced;  // SETTINGS values received before that block
    std::string_view start;                // hex the block must start with
    std::uint32_t maxSize;                 // of both tables afterwards
  };
  // Several values between two blocks shrink to at most two updates, the lowest and the last. 200
  // is 31 + 41 + 1 * 128, written 3fa901, and 300 is 31 + 13 + 2 * 128, written 3f8d02. An
  // announced 8192 leaves the table at 4096.
  const Change changes[] = {
      {20, {0}, "20", 0},
      {30, {100}, "3f45", 100},
      {40, {0, 8192}, "20 3fe11f", 4096},  // the lowest first, so the peer evicts alike
      {50, {8192}, "88", 4096},            // no change: no update
      {60, {200, 300}, "3fa901 3f8d02", 300},
  };
  Encoder e;
  Decoder d;
  std::size_t next = 0;
  for (int i = 0; i < 200; ++i) {
    // The bounds test comes first, so changes is not read past its end; next moves on only when a
    // change is due.
    const Change* change = next < std::size(changes) && changes[next].beforeBlock == i ? &changes[next++] : nullptr;
    if (change)
      for (std::uint32_t v : change->announced) e.setPeerTableSize(v);
    Fields fields = response(i);
    // Block 50, for one, would have status 304 and start with another index byte, and the check
    // for a missing update would fail.
    if (change) fields[0].second = "200";  // so a block without update starts with 88
    std::string block = encodeBlock(e, fields);
    if (change) {
      EXPECT_EQ(toHex(block).substr(0, withoutSpaces(change->start).size()), withoutSpaces(change->start)) << i;
    }

    Collect sink;
    std::vector<std::uint8_t> bytes(block.begin(), block.end());
    // The decoder sees nothing but these bytes, so matching tables afterwards show that the
    // updates carried all it needed. A failure stops the test here, as later blocks would fail for
    // the same cause.
    ASSERT_TRUE(d.decode(bytes, sink).ok()) << i;
    ASSERT_EQ(sink.fields, fields) << i;
    ASSERT_EQ(entries(d.table()), entries(e.table())) << i;
    ASSERT_EQ(d.table().size(), e.table().size()) << i;
    ASSERT_EQ(d.table().maxSize(), e.table().maxSize()) << i;
    if (change) {
      EXPECT_EQ(e.table().maxSize(), change->maxSize) << i;
    }
  }
}

// What a decoder holds between blocks follows what its table holds, not the
// longest field it has seen.
TEST(HpackDecoder, MemoryFollowsWhatIsHeld) {
  Decoder d;
  Encoder e(Encoder::Huffman::never);
  Collect sink;
  std::string block = encodeBlock(e, {{"x-small", "1"}});
  ASSERT_TRUE(d.decode(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), sink).ok());
  // Measured with one small entry in the table, as the baseline for a decoder that holds little.
  const std::size_t small = d.heldBytes();
  EXPECT_LT(small, 1024u);
  // A long value cut over many fragments, and a long Huffman-coded one.
  for (Encoder::Huffman coding : {Encoder::Huffman::never, Encoder::Huffman::whenShorter}) {
    // The value is far larger than a table of 4096 bytes, so no entry can account for memory still
    // held afterwards.
    Encoder big(coding);
    std::string b = encodeBlock(big, {{"x-big", std::string(1'000'000, 'v')}});
    std::vector<std::size_t> cuts;
    // Built in ascending order, as decodeCut needs. The plain block of just over a million bytes
    // gets 61 cuts and so arrives in 62 fragments.
    for (std::size_t at = 16'384; at < b.size(); at += 16'384) cuts.push_back(at);
    Decoder fresh;
    Collect got;
    ASSERT_TRUE(decodeCut(fresh, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), cuts, got).ok());
    ASSERT_EQ(got.fields.size(), 1u);
    EXPECT_EQ(got.fields[0].second.size(), 1'000'000u);
    // The million-byte value had to be gathered across fragments, so staying below this bound
    // means that the gathering buffer was released when the field was done.
    EXPECT_LT(fresh.heldBytes(), 16u * 1024);
  }
}

}  // namespace
}  // namespace onesite::http::hpack
