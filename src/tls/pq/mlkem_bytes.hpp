#pragma once
// Byte-level helpers of the ML-KEM code: fixed-size views into keys and
// ciphertexts, wiping secrets, and comparing or selecting without a branch.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include <openssl/crypto.h>

namespace onesite::tls::mlkem768::detail {

// The N bytes of s that start at offset.
template <std::size_t N, typename T, std::size_t Extent>
std::span<T, N> slice(std::span<T, Extent> s, std::size_t offset) {
  return s.subspan(offset).template first<N>();
}

// Overwrites a secret that is about to go out of scope; the call is opaque
// to the compiler, so the stores are not dropped as dead.
template <typename T>
void wipe(T& secret) {
  static_assert(std::is_trivially_copyable_v<T>);
  OPENSSL_cleanse(&secret, sizeof secret);
}

// Hides a value from the optimiser, so that masked arithmetic on it is not
// turned back into a branch.
inline std::uint8_t opaque(std::uint8_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// 0xFF when a and b hold the same bytes, else 0x00, after reading all of them.
inline std::uint8_t equalMask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  const std::uint32_t d = opaque(difference);
  return static_cast<std::uint8_t>((d - 1) >> 8);
}

// out = mask ? a : b, byte by byte, for mask 0xFF or 0x00.
inline void select(std::uint8_t mask, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                   std::span<std::uint8_t> out) {
  const std::uint8_t m = opaque(mask);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((a[i] & m) | (b[i] & ~m));
}

}  // namespace onesite::tls::mlkem768::detail
