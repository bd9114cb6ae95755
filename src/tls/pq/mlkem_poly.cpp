/*
 * Computes the ring arithmetic under ML-KEM-768 on plain 16-bit coefficients, whose ranges are
 * kept by convention and not by type. ntt and inverseNttOfProduct bracket multiplyAccumulate,
 * whose Montgomery reduction leaves a factor of 2^-16; the inverse transform removes it, and
 * toMontgomery can do so for a result that stays in the transformed domain. Sums are not reduced
 * on the way, so reduce has to bring them back into range before an encoder sees them. The
 * encoders lift negative coefficients into [0, q) before they compress or pack bits.
 */
#include "tls/pq/mlkem_poly.hpp"

#include <utility>

namespace onesite::tls::mlkem768::detail {
namespace {

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q). The division
// by q is a multiplication by a 36-bit reciprocal, exact for every numerator
// that occurs here, as a division instruction's timing may depend on x.
constexpr std::uint64_t kReciprocalQ = ((std::uint64_t{1} << 36) + kQ - 1) / kQ;

// Adding q / 2 rounds to nearest, and the mask wraps the top of the range to zero. For d = 1, 832
// gives 3328 / 3329 = 0, 833 gives 3330 / 3329 = 1, and 2497 gives 6658 / 3329 = 2, masked to 0.
constexpr std::uint16_t compress(std::int16_t canonical, int d) {
  const std::uint64_t numerator = (static_cast<std::uint64_t>(canonical) << d) + kQ / 2;
  return static_cast<std::uint16_t>(((numerator * kReciprocalQ) >> 36) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q * y / 2^d), in [0, q).
constexpr std::int16_t decompress(std::uint32_t y, int d) {
  return static_cast<std::int16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// Tries each x in [0, q) against a true division; that runs at compile time, where timing reveals
// nothing. A new width d needs its own entry in the assertion below.
constexpr bool compressIsExact(int d) {
  for (int x = 0; x < kQ; ++x) {
    const auto expected = static_cast<std::uint16_t>((((x << d) + kQ / 2) / kQ) & ((1 << d) - 1));
    if (compress(static_cast<std::int16_t>(x), d) != expected) return false;
  }
  return true;
}
static_assert(compressIsExact(1) && compressIsExact(4) && compressIsExact(10));

std::uint16_t canonical(std::int16_t x) { return static_cast<std::uint16_t>(toCanonical(x)); }

// One layer of butterflies. The distance is a constant of each
// instantiation, so the compiler sees that the two halves never overlap and
// vectorises the inner loop.
template <std::size_t Len>
void forwardLayer(std::array<std::int16_t, kN>& f, std::size_t& k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k++];
    for (std::size_t j = start; j < start + Len; ++j) {
      // The order matters: t has to be taken before f[j + Len] is overwritten, and f[j] changes
      // last because both results need its old value.
      const std::int16_t t = fqmul(zeta, f[j + Len]);
      f[j + Len] = static_cast<std::int16_t>(f[j] - t);
      f[j] = static_cast<std::int16_t>(f[j] + t);
    }
  }
}

// Undoes forwardLayer, so k walks the zeta table downwards. The sum is Barrett-reduced in each
// layer to stop it from doubling layer after layer; the difference needs no such step, as fqmul
// already returns a reduced value.
template <std::size_t Len>
void inverseLayer(std::array<std::int16_t, kN>& f, std::size_t& k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k--];
    for (std::size_t j = start; j < start + Len; ++j) {
      const std::int16_t t = f[j];
      f[j] = barrettReduce(static_cast<std::int16_t>(t + f[j + Len]));
      f[j + Len] = fqmul(zeta, static_cast<std::int16_t>(f[j + Len] - t));
    }
  }
}

}  // namespace

void ntt(Poly& p) {
  std::size_t k = 1;
  // The comma fold runs left to right, giving distances 128, 64, ..., 2. The layers use 1, 2, ...,
  // 64 zetas, so k passes through 1 to 127.
  [&]<std::size_t... L>(std::index_sequence<L...>) {
    (forwardLayer<(std::size_t{128} >> L)>(p.c, k), ...);
  }(std::make_index_sequence<7>{});
  reduce(p);
}

void inverseNttOfProduct(Poly& p) {
  std::size_t k = 127;
  [&]<std::size_t... L>(std::index_sequence<L...>) {
    (inverseLayer<(std::size_t{2} << L)>(p.c, k), ...);
  }(std::make_index_sequence<7>{});
  // Seven layers have scaled the values by 2^7 = 128; this one multiplication cancels that
  // together with the product's 2^-16. A polynomial without that factor would come out 2^16 times
  // too large.
  for (auto& x : p.c) x = fqmul(x, kInverseNttScale);
}

void multiplyAccumulate(Poly& r, const PolyVec& a, const PolyVec& b) {
  // Sums stay in 32 bits and are reduced once: with inputs below q each
  // stays under 6 q^2, within the q * 2^15 that Montgomery reduction takes.
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::int32_t gamma = kGammas[i];
    std::int32_t even = 0;
    std::int32_t odd = 0;
    for (std::size_t v = 0; v < kK; ++v) {
      const std::int32_t a0 = a[v].c[2 * i], a1 = a[v].c[2 * i + 1];
      const std::int32_t b0 = b[v].c[2 * i], b1 = b[v].c[2 * i + 1];
      // Each pair of coefficients is a linear polynomial, multiplied modulo X^2 - gamma. Reducing
      // a1 * b1 first keeps the product with gamma inside 32 bits, and gamma's own factor of 2^16
      // makes up for the 2^-16 this introduces, so both terms have the same scale.
      even += a0 * b0 + montgomeryReduce(a1 * b1) * gamma;
      odd += a0 * b1 + a1 * b0;
    }
    r.c[2 * i] = montgomeryReduce(even);
    r.c[2 * i + 1] = montgomeryReduce(odd);
  }
}

// Two values in (-q, q) can sum to 2q - 2 = 6656 in magnitude, which fits 16 bits but exceeds the
// range the encoders accept.
void add(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void subtractFrom(const Poly& a, Poly& r) {
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - r.c[i]);
}

void reduce(Poly& p) {
  for (auto& x : p.c) x = barrettReduce(x);
}

void toMontgomery(Poly& p) {
  // fqmul divides by 2^16, so multiplying by 2^32 mod q leaves a net factor of 2^16.
  for (auto& x : p.c) x = fqmul(x, kMontgomerySquare);
}

void sampleCbd2(std::span<const Byte, kCbdBytes> bytes, Poly& p) {
  // Each coefficient takes four bits: the sum of the low two minus the sum of
  // the high two. Adding the word to itself shifted pairs up those sums.
  for (std::size_t w = 0; w < kCbdBytes / 4; ++w) {
    const std::uint32_t t = std::uint32_t{bytes[4 * w]} | std::uint32_t{bytes[4 * w + 1]} << 8 |
                            std::uint32_t{bytes[4 * w + 2]} << 16 | std::uint32_t{bytes[4 * w + 3]} << 24;
    // Each two-bit field holds at most 2, so nothing carries into its neighbour. The nibble 0111
    // gives a low sum of 2 and a high sum of 1, hence the coefficient 1.
    const std::uint32_t sums = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((sums >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((sums >> (4 * j + 2)) & 3);
      p.c[8 * w + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

std::size_t rejectionSample(std::span<const Byte> stream, Poly& p, std::size_t filled) {
  for (std::size_t pos = 0; pos + 3 <= stream.size() && filled < kN; pos += 3) {
    const auto d1 = static_cast<std::int16_t>(stream[pos] | (stream[pos + 1] & 0x0F) << 8);
    const auto d2 = static_cast<std::int16_t>(stream[pos + 1] >> 4 | stream[pos + 2] << 4);
    if (d1 < kQ) p.c[filled++] = d1;
    // The first candidate may just have taken the last place, so the bound is tested again. The
    // bytes 01 2D 00 give 0xD01 = 3329, which is rejected, and 2, which is kept.
    if (d2 < kQ && filled < kN) p.c[filled++] = d2;
  }
  return filled;
}

void encode12(const Poly& p, std::span<Byte, kPolyBytes> out) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = canonical(p.c[2 * i]);
    const std::uint16_t t1 = canonical(p.c[2 * i + 1]);
    out[3 * i] = static_cast<Byte>(t0);
    // The middle byte is shared: the cast drops the high bits of t1, which go into the third byte.
    // 0xABC and 0x123 become BC 3A 12.
    out[3 * i + 1] = static_cast<Byte>(t0 >> 8 | t1 << 4);
    out[3 * i + 2] = static_cast<Byte>(t1 >> 4);
  }
}

void decode12(std::span<const Byte, kPolyBytes> in, Poly& p) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const int t0 = in[3 * i] | (in[3 * i + 1] & 0x0F) << 8;
    const int t1 = in[3 * i + 1] >> 4 | in[3 * i + 2] << 4;
    // Below 2q, so one conditional subtraction reduces it.
    p.c[2 * i] = toCanonical(static_cast<std::int16_t>(t0 - kQ));
    p.c[2 * i + 1] = toCanonical(static_cast<std::int16_t>(t1 - kQ));
  }
}

bool isCanonical12(std::span<const Byte, kPolyBytes> in) {
  std::uint32_t tooLarge = 0;
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const int t0 = in[3 * i] | (in[3 * i + 1] & 0x0F) << 8;
    const int t1 = in[3 * i + 1] >> 4 | in[3 * i + 2] << 4;
    // The difference is negative, with its top bit set, just when a value is q or more: 3328 gives
    // 0, 3329 gives -1. The OR gathers those bits from all values without an early exit.
    tooLarge |= static_cast<std::uint32_t>(kQ - 1 - t0) | static_cast<std::uint32_t>(kQ - 1 - t1);
  }
  return (tooLarge >> 31) == 0;
}

void compressEncode10(const Poly& p, std::span<Byte, kPolyCompressedU> out) {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    std::array<std::uint16_t, 4> t;
    for (std::size_t j = 0; j < 4; ++j) t[j] = compress(toCanonical(p.c[4 * i + j]), 10);
    out[5 * i] = static_cast<Byte>(t[0]);
    // Four 10-bit values fill five bytes, lowest bits first, so t[1] puts six bits here and its
    // upper four in the next byte.
    out[5 * i + 1] = static_cast<Byte>(t[0] >> 8 | t[1] << 2);
    out[5 * i + 2] = static_cast<Byte>(t[1] >> 6 | t[2] << 4);
    out[5 * i + 3] = static_cast<Byte>(t[2] >> 4 | t[3] << 6);
    out[5 * i + 4] = static_cast<Byte>(t[3] >> 2);
  }
}

void decodeDecompress10(std::span<const Byte, kPolyCompressedU> in, Poly& p) {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const Byte* b = &in[5 * i];
    const std::array<std::uint32_t, 4> t = {
        std::uint32_t(b[0] | (b[1] & 0x03) << 8),
        std::uint32_t(b[1] >> 2 | (b[2] & 0x0F) << 6),
        std::uint32_t(b[2] >> 4 | (b[3] & 0x3F) << 4),
        std::uint32_t(b[3] >> 6 | b[4] << 2),
    };
    // The largest input, 1023, becomes 3326, so no result reaches q.
    for (std::size_t j = 0; j < 4; ++j) p.c[4 * i + j] = decompress(t[j], 10);
  }
}

void compressEncode4(const Poly& p, std::span<Byte, kPolyCompressedV> out) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = compress(toCanonical(p.c[2 * i]), 4);
    const std::uint16_t t1 = compress(toCanonical(p.c[2 * i + 1]), 4);
    out[i] = static_cast<Byte>(t0 | t1 << 4);
  }
}

void decodeDecompress4(std::span<const Byte, kPolyCompressedV> in, Poly& p) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = decompress(in[i] & 0x0Fu, 4);
    p.c[2 * i + 1] = decompress(in[i] >> 4u, 4);
  }
}

void compressEncode1(const Poly& p, std::span<Byte, kMessageBytes> out) {
  for (std::size_t i = 0; i < kMessageBytes; ++i) {
    unsigned byte = 0;
    // Values from 833 to 2496 read as 1 and the rest as 0, so noise of up to 832 around 0 or 1665
    // does not flip a bit.
    for (std::size_t j = 0; j < 8; ++j) byte |= unsigned{compress(toCanonical(p.c[8 * i + j]), 1)} << j;
    out[i] = static_cast<Byte>(byte);
  }
}

void decodeDecompress1(std::span<const Byte, kMessageBytes> in, Poly& p) {
  constexpr std::int16_t kHalfQ = (kQ + 1) / 2;  // Decompress_1(1)
  for (std::size_t i = 0; i < kMessageBytes; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      const auto bit = static_cast<std::int16_t>((in[i] >> j) & 1);
      // Negating the bit gives a mask of all zeros or all ones, which selects 0 or 1665 without
      // branching on the message.
      p.c[8 * i + j] = static_cast<std::int16_t>(-bit & kHalfQ);
    }
  }
}

}  // namespace onesite::tls::mlkem768::detail
