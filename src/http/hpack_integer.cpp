#include "http/hpack_integer.hpp"

namespace onesite::http::hpack {

// Five 7-bit groups hold 35 bits: enough for any 32-bit value, even with a
// prefix of one bit, and a bound on how long a peer can drag one integer out.
constexpr int kMaxContinuationBytes = 5;

IntegerStatus decodeInteger(std::span<const std::uint8_t> in, std::size_t& pos, unsigned prefixBits,
                            std::uint32_t& value) {
  const std::uint32_t max = (1u << prefixBits) - 1;
  std::uint64_t v = in[pos++] & max;
  if (v < max) {
    value = static_cast<std::uint32_t>(v);
    return IntegerStatus::ok;
  }
  for (int i = 0, shift = 0; i < kMaxContinuationBytes; ++i, shift += 7) {
    if (pos == in.size()) return IntegerStatus::truncated;
    std::uint8_t b = in[pos++];
    v += std::uint64_t{b & 0x7fu} << shift;
    if (v > UINT32_MAX) return IntegerStatus::overflow;
    if ((b & 0x80) == 0) {
      value = static_cast<std::uint32_t>(v);
      return IntegerStatus::ok;
    }
  }
  return IntegerStatus::overflow;
}

void encodeInteger(std::uint8_t flags, unsigned prefixBits, std::uint32_t value, std::string& out) {
  const std::uint32_t max = (1u << prefixBits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(flags | value));
    return;
  }
  out.push_back(static_cast<char>(flags | max));
  value -= max;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace onesite::http::hpack
