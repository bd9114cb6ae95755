#include "site/unicode_case.hpp"

#include <array>
#include <cstdint>

namespace onesite::site {

namespace {

// How a block of capitals maps to its small letters.
enum class Shape : std::uint8_t {
  offset,    // every code point moves by delta
  evenPair,  // capital at each even code point, small letter right after it
  oddPair,   // capital at each odd code point, small letter right after it
};

struct Block {
  char32_t first, last;
  Shape shape;
  std::int32_t delta;
};

// Sorted by first code point; covers the alphabets host names and file names
// are realistically written in. Two entries matter for every host: U+0130 and U+212A are the only
// non-ASCII characters whose lower-case form is an ASCII letter, so an
// allowed name can be reached through them.
constexpr std::array kBlocks{
    Block{0x0041, 0x005A, Shape::offset, 32},
    Block{0x00C0, 0x00D6, Shape::offset, 32},
    Block{0x00D8, 0x00DE, Shape::offset, 32},
    Block{0x0100, 0x012F, Shape::evenPair, 1},
    Block{0x0130, 0x0130, Shape::offset, 0x0069 - 0x0130},
    Block{0x0132, 0x0137, Shape::evenPair, 1},
    Block{0x0139, 0x0148, Shape::oddPair, 1},
    Block{0x014A, 0x0177, Shape::evenPair, 1},
    Block{0x0178, 0x0178, Shape::offset, 0x00FF - 0x0178},
    Block{0x0179, 0x017E, Shape::oddPair, 1},
    Block{0x01C4, 0x01C4, Shape::offset, 2},
    Block{0x01C5, 0x01C5, Shape::offset, 1},
    Block{0x01C7, 0x01C7, Shape::offset, 2},
    Block{0x01C8, 0x01C8, Shape::offset, 1},
    Block{0x01CA, 0x01CA, Shape::offset, 2},
    Block{0x01CB, 0x01DC, Shape::oddPair, 1},
    Block{0x01DE, 0x01EF, Shape::evenPair, 1},
    Block{0x01F1, 0x01F1, Shape::offset, 2},
    Block{0x01F2, 0x01F4, Shape::evenPair, 1},
    Block{0x01F8, 0x021F, Shape::evenPair, 1},
    Block{0x0222, 0x0233, Shape::evenPair, 1},
    Block{0x0386, 0x0386, Shape::offset, 38},
    Block{0x0388, 0x038A, Shape::offset, 37},
    Block{0x038C, 0x038C, Shape::offset, 64},
    Block{0x038E, 0x038F, Shape::offset, 63},
    Block{0x0391, 0x03A1, Shape::offset, 32},
    Block{0x03A3, 0x03AB, Shape::offset, 32},
    Block{0x03D8, 0x03EF, Shape::evenPair, 1},
    Block{0x0400, 0x040F, Shape::offset, 80},
    Block{0x0410, 0x042F, Shape::offset, 32},
    Block{0x0460, 0x0481, Shape::evenPair, 1},
    Block{0x048A, 0x04BF, Shape::evenPair, 1},
    Block{0x04C0, 0x04C0, Shape::offset, 15},
    Block{0x04C1, 0x04CE, Shape::oddPair, 1},
    Block{0x04D0, 0x052F, Shape::evenPair, 1},
    Block{0x0531, 0x0556, Shape::offset, 48},
    Block{0x10A0, 0x10C5, Shape::offset, 7264},
    Block{0x10C7, 0x10C7, Shape::offset, 7264},
    Block{0x10CD, 0x10CD, Shape::offset, 7264},
    Block{0x13A0, 0x13EF, Shape::offset, 38864},
    Block{0x13F0, 0x13F5, Shape::offset, 8},
    Block{0x1E00, 0x1E95, Shape::evenPair, 1},
    Block{0x1E9E, 0x1E9E, Shape::offset, 0x00DF - 0x1E9E},
    Block{0x1EA0, 0x1EFF, Shape::evenPair, 1},
    Block{0x1F08, 0x1F0F, Shape::offset, -8},
    Block{0x1F18, 0x1F1D, Shape::offset, -8},
    Block{0x1F28, 0x1F2F, Shape::offset, -8},
    Block{0x1F38, 0x1F3F, Shape::offset, -8},
    Block{0x1F48, 0x1F4D, Shape::offset, -8},
    Block{0x1F59, 0x1F59, Shape::offset, -8},
    Block{0x1F5B, 0x1F5B, Shape::offset, -8},
    Block{0x1F5D, 0x1F5D, Shape::offset, -8},
    Block{0x1F5F, 0x1F5F, Shape::offset, -8},
    Block{0x1F68, 0x1F6F, Shape::offset, -8},
    Block{0x2126, 0x2126, Shape::offset, 0x03C9 - 0x2126},
    Block{0x212A, 0x212A, Shape::offset, 0x006B - 0x212A},
    Block{0x212B, 0x212B, Shape::offset, 0x00E5 - 0x212B},
    Block{0x2132, 0x2132, Shape::offset, 28},
    Block{0x2160, 0x216F, Shape::offset, 16},
    Block{0x2183, 0x2183, Shape::offset, 1},
    Block{0x24B6, 0x24CF, Shape::offset, 26},
    Block{0x2C00, 0x2C2F, Shape::offset, 48},
    Block{0x2C80, 0x2CE3, Shape::evenPair, 1},
    Block{0xA640, 0xA66D, Shape::evenPair, 1},
    Block{0xA680, 0xA69B, Shape::evenPair, 1},
    Block{0xFF21, 0xFF3A, Shape::offset, 32},
    Block{0x10400, 0x10427, Shape::offset, 40},
    Block{0x104B0, 0x104D3, Shape::offset, 40},
};

}  // namespace

char32_t toLowerCase(char32_t c) {
  for (const Block& b : kBlocks) {
    if (c < b.first) break;
    if (c > b.last) continue;
    switch (b.shape) {
      case Shape::offset:
        return static_cast<char32_t>(static_cast<std::int32_t>(c) + b.delta);
      case Shape::evenPair:
        return c % 2 == 0 ? c + 1 : c;
      case Shape::oddPair:
        return c % 2 == 1 ? c + 1 : c;
    }
  }
  return c;
}

Utf8Char decodeUtf8(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  if (s.empty()) return {};
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!continuation(i)) return {};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

}  // namespace onesite::site
