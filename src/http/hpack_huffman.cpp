#include "http/hpack_huffman.hpp"

#include <array>

namespace onesite::http::hpack {
namespace {

constexpr int kSymbols = 257;  // the 256 byte values and end-of-string
constexpr int kEos = 256;
constexpr int kMaxLength = 30;

// Code length in bits of every symbol. The code is canonical: within one
// length, symbols in increasing order get consecutive codes, and each length
// continues from the last code of the shorter one, shifted. So the lengths
// alone determine every code.
constexpr std::array<std::uint8_t, kSymbols> kLength = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //   0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //  16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //  32 ' '
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //  48 '0'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //  64 '@'
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //  80 'P'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //  96 '`'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112 'p'
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
    30,                                                              // end of string
};

// A prefix-free code that wastes no bit pattern fills the code space exactly.
constexpr bool codeSpaceFilled() {
  std::uint64_t sum = 0;
  for (std::uint8_t len : kLength) sum += std::uint64_t{1} << (kMaxLength - len);
  return sum == std::uint64_t{1} << kMaxLength;
}
static_assert(codeSpaceFilled(), "the code lengths must satisfy the Kraft equality");

constexpr std::array<std::uint32_t, kSymbols> makeCodes() {
  std::array<std::uint32_t, kSymbols> codes{};
  std::uint32_t next = 0;
  for (int len = 1; len <= kMaxLength; ++len) {
    for (int s = 0; s < kSymbols; ++s)
      if (kLength[s] == len) codes[s] = next++;
    next <<= 1;
  }
  return codes;
}
constexpr std::array<std::uint32_t, kSymbols> kCode = makeCodes();
static_assert(kCode['a'] == 0x3 && kCode[' '] == 0x14 && kCode[0] == 0x1ff8 && kCode[kEos] == 0x3fffffff);

// Decoding walks the code tree four bits at a time. A state is an inner node
// of the tree (the root is state 0; 257 leaves need exactly 256 inner nodes).
// No code is shorter than 5 bits, so one step completes at most one symbol.
struct Step {
  std::uint8_t next;   // state after the four bits
  std::uint8_t sym;    // the completed symbol, with kEmit
  std::uint8_t flags;  // kEmit, kFail, kMayEnd
};
constexpr std::uint8_t kEmit = 1;
constexpr std::uint8_t kFail = 2;    // the bits complete end-of-string
constexpr std::uint8_t kMayEnd = 4;  // `next` is the root or 1..7 one-bits into a code: valid padding

struct DecodeTable {
  std::array<std::array<Step, 16>, 256> steps{};
};

constexpr DecodeTable makeDecodeTable() {
  // child[n][bit]: > 0 an inner node, < 0 the leaf of symbol -child - 1.
  // 0 means unset; the root is never anyone's child.
  std::array<std::array<std::int16_t, 2>, 256> child{};
  int inner = 1;
  for (int s = 0; s < kSymbols; ++s) {
    int node = 0;
    for (int bit = kLength[s] - 1; bit > 0; --bit) {
      int b = (kCode[s] >> bit) & 1;
      if (child[node][b] == 0) child[node][b] = static_cast<std::int16_t>(inner++);
      node = child[node][b];
    }
    child[node][kCode[s] & 1] = static_cast<std::int16_t>(-s - 1);
  }
  if (inner != 256) throw "the code tree must have 256 inner nodes";

  std::array<bool, 256> mayEnd{};
  for (int node = 0, depth = 0; depth <= 7; ++depth, node = child[node][1]) mayEnd[node] = true;

  DecodeTable t;
  for (int state = 0; state < 256; ++state) {
    for (int nibble = 0; nibble < 16; ++nibble) {
      Step st{};
      int node = state;
      for (int bit = 3; bit >= 0; --bit) {
        int c = child[node][(nibble >> bit) & 1];
        if (c < 0) {
          int sym = -c - 1;
          if (sym == kEos) {
            st.flags |= kFail;
          } else {
            st.flags |= kEmit;
            st.sym = static_cast<std::uint8_t>(sym);
          }
          node = 0;
        } else {
          node = c;
        }
      }
      st.next = static_cast<std::uint8_t>(node);
      if (mayEnd[node]) st.flags |= kMayEnd;
      t.steps[state][nibble] = st;
    }
  }
  return t;
}

constexpr DecodeTable kDecode = makeDecodeTable();

}  // namespace

// The deepest inner node of the tree lies 29 bits below the root (the longest
// code has 30): a piece may start with that many bits of a code in hand.
constexpr std::size_t kMaxCarriedBits = kMaxLength - 1;

bool HuffmanDecoder::feed(std::span<const std::uint8_t> in, std::string& out) {
  const std::size_t start = out.size();
  // Every symbol takes at least 5 bits, counting those carried in from the
  // previous piece. The extra byte takes the store that each step makes
  // whether or not it completes a symbol.
  out.resize(start + (in.size() * 8 + kMaxCarriedBits) / 5 + 1);
  char* p = out.data() + start;
  std::uint8_t state = state_;
  std::uint8_t flags = mayEnd_ ? kMayEnd : 0;
  for (std::uint8_t byte : in) {
    Step hi = kDecode.steps[state][byte >> 4];
    Step lo = kDecode.steps[hi.next][byte & 0xf];
    if ((hi.flags | lo.flags) & kFail) {
      out.resize(static_cast<std::size_t>(p - out.data()));
      return false;
    }
    *p = static_cast<char>(hi.sym);
    p += hi.flags & kEmit;
    *p = static_cast<char>(lo.sym);
    p += lo.flags & kEmit;
    state = lo.next;
    flags = lo.flags;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  state_ = state;
  mayEnd_ = (flags & kMayEnd) != 0;
  return true;
}

bool huffmanDecode(std::span<const std::uint8_t> in, std::string& out) {
  HuffmanDecoder d;
  return d.feed(in, out) && d.complete();
}

std::size_t huffmanEncodedLength(std::string_view in) {
  std::size_t bits = 0;
  for (char c : in) bits += kLength[static_cast<std::uint8_t>(c)];
  return (bits + 7) / 8;
}

void huffmanEncode(std::string_view in, std::string& out) {
  std::uint64_t acc = 0;  // pending bits in the low `bits` positions
  int bits = 0;
  for (char c : in) {
    auto s = static_cast<std::uint8_t>(c);
    acc = (acc << kLength[s]) | kCode[s];
    bits += kLength[s];
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
    }
  }
  if (bits > 0) {
    int pad = 8 - bits;
    out.push_back(static_cast<char>((acc << pad) | ((1u << pad) - 1)));
  }
}

}  // namespace onesite::http::hpack
