#pragma once
// Arithmetic modulo q = 3329 on signed 16-bit coefficients, shared by the
// polynomial code of ML-KEM-768. Products are reduced with Montgomery's
// method (R = 2^16) and sums with Barrett's; neither branches, so both are
// safe on secret coefficients.
#include <array>
#include <cstddef>
#include <cstdint>

namespace onesite::tls::mlkem768::detail {

inline constexpr int kQ = 3329;
inline constexpr std::size_t kN = 256;  // coefficients per polynomial
inline constexpr std::size_t kK = 3;    // polynomials per vector (the rank)

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t montgomeryReduce(std::int32_t a);
// a mod q, in [-(q-1)/2, (q-1)/2], for any 16-bit a.
constexpr std::int16_t barrettReduce(std::int16_t a);
// a * b * 2^-16 mod q, in (-q, q).
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b);
// a mod q in [0, q), for a in (-q, q).
constexpr std::int16_t toCanonical(std::int16_t a);

// zeta^BitRev7(i) * 2^16 mod q for the 128 butterflies of the NTT, where
// zeta = 17 is the primitive 256th root of unity.
extern const std::array<std::int16_t, 128> kZetas;
// zeta^(2 * BitRev7(i) + 1) * 2^16 mod q: the moduli X^2 - gamma of the 128
// degree-one products in the NTT domain.
extern const std::array<std::int16_t, 128> kGammas;
// 2^32 / 128 mod q: the inverse NTT's final scale, which also cancels the
// 2^-16 that a product in the NTT domain leaves behind.
inline constexpr std::int16_t kInverseNttScale = 1441;
// 2^32 mod q: a Montgomery product with it multiplies by 2^16.
inline constexpr std::int16_t kMontgomerySquare = 1353;

// ---------------------------------------------------------------------------

namespace field_constants {
// q^-1 mod 2^16, as a signed 16-bit value.
inline constexpr std::int32_t kQInverse = -3327;
static_assert((kQ * 62209) % 65536 == 1 && 62209 - 65536 == kQInverse);
// round(2^26 / q)
inline constexpr std::int32_t kBarrett = ((1 << 26) + kQ / 2) / kQ;
}  // namespace field_constants

constexpr std::int16_t montgomeryReduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * field_constants::kQInverse);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

constexpr std::int16_t barrettReduce(std::int16_t a) {
  const std::int32_t t = (field_constants::kBarrett * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomeryReduce(static_cast<std::int32_t>(a) * b);
}

constexpr std::int16_t toCanonical(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

static_assert(kInverseNttScale == (3303LL * 65536 % kQ) * 65536 % kQ);  // 3303 = 128^-1 mod q
static_assert(kMontgomerySquare == (65536LL * 65536) % kQ);

}  // namespace onesite::tls::mlkem768::detail
