#pragma once
// Integers with an N-bit prefix: the value fits in the low N bits of the first
// byte, or those bits are all ones and 7-bit groups follow, least significant
// first, each but the last with its top bit set.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace onesite::http::hpack {

enum class IntegerStatus : std::uint8_t {
  ok,
  truncated,  // the input ends inside the integer
  overflow,   // above 2^32 - 1, or more continuation bytes than that needs
};

// Reads an integer a byte at a time, so that one may end in a later piece of
// input than it began in. `truncated` means: feed it the next byte.
class IntegerReader {
 public:
  // prefixBits in 1..8; the bits of `first` above the prefix are ignored.
  IntegerStatus start(std::uint8_t first, unsigned prefixBits);
  IntegerStatus next(std::uint8_t b);
  std::uint32_t value() const { return static_cast<std::uint32_t>(value_); }

 private:
  std::uint64_t value_ = 0;
  int continuations_ = 0;
};

// Reads the integer whose prefix is in in[pos] (prefixBits in 1..8) and moves
// pos past it. pos must be below in.size().
IntegerStatus decodeInteger(std::span<const std::uint8_t> in, std::size_t& pos, unsigned prefixBits,
                            std::uint32_t& value);

// Appends the integer; `flags` holds the bits of the first byte above the prefix.
void encodeInteger(std::uint8_t flags, unsigned prefixBits, std::uint32_t value, std::string& out);

}  // namespace onesite::http::hpack
