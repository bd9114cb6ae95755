#pragma once
// Hex text to bytes and back, for writing header blocks in tests as the
// examples print them. Spaces are ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::http::hpack::test {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  return out;
}

inline std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<std::uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<std::uint8_t>(c) & 0xf]);
  }
  return out;
}

}  // namespace onesite::http::hpack::test
