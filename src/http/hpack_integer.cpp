#include "http/hpack_integer.hpp"

namespace onesite::http::hpack {

// Five 7-bit groups hold 35 bits: enough for any 32-bit value, even with a
// prefix of one bit, and a bound on how long a peer can drag one integer out.
constexpr int kMaxContinuationBytes = 5;

IntegerStatus IntegerReader::start(std::uint8_t first, unsigned prefixBits) {
  const std::uint32_t max = (1u << prefixBits) - 1;
  value_ = first & max;
  continuations_ = 0;
  return value_ < max ? IntegerStatus::ok : IntegerStatus::truncated;
}

IntegerStatus IntegerReader::next(std::uint8_t b) {
  if (continuations_ == kMaxContinuationBytes) return IntegerStatus::overflow;
  // At most 7 * 4 = 28 bits of shift: the sum stays far inside 64 bits.
  value_ += std::uint64_t{b & 0x7fu} << (7 * continuations_);
  ++continuations_;
  if (value_ > UINT32_MAX) return IntegerStatus::overflow;
  if ((b & 0x80) != 0) return continuations_ == kMaxContinuationBytes ? IntegerStatus::overflow
                                                                      : IntegerStatus::truncated;
  return IntegerStatus::ok;
}

IntegerStatus decodeInteger(std::span<const std::uint8_t> in, std::size_t& pos, unsigned prefixBits,
                            std::uint32_t& value) {
  IntegerReader reader;
  IntegerStatus s = reader.start(in[pos++], prefixBits);
  while (s == IntegerStatus::truncated && pos < in.size()) s = reader.next(in[pos++]);
  if (s == IntegerStatus::ok) value = reader.value();
  return s;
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
