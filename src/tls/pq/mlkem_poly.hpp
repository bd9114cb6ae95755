#pragma once
// Polynomials of Z_q[X]/(X^256 + 1) and the vectors of three of them that
// ML-KEM-768 computes with: the number-theoretic transform, products in the
// transformed domain, sampling from byte strings, and the byte encodings with
// their compression. No function branches on or indexes by a coefficient,
// except the rejection sampling, which only ever sees public bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tls/pq/mlkem_field.hpp"

namespace onesite::tls::mlkem768::detail {

using Byte = std::uint8_t;

struct Poly {
  std::array<std::int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;

inline constexpr std::size_t kPolyBytes = 384;          // 256 coefficients of 12 bits
inline constexpr std::size_t kPolyCompressedU = 320;    // 10 bits each
inline constexpr std::size_t kPolyCompressedV = 128;    // 4 bits each
inline constexpr std::size_t kMessageBytes = 32;        // 1 bit each
inline constexpr std::size_t kCbdBytes = 128;           // 4 bits each (eta = 2)

// In-place forward transform of coefficients below q in magnitude (the seven
// layers add at most 7q, which still fits 16 bits). Output is Barrett-reduced.
void ntt(Poly& p);
// In-place inverse transform of a product from multiplyAccumulate; output
// in (-q, q) and free of the product's 2^-16 factor.
void inverseNttOfProduct(Poly& p);

// r = sum over i of a[i] * b[i] in the NTT domain, times 2^-16; output in
// (-q, q). Inputs must be below q in magnitude.
void multiplyAccumulate(Poly& r, const PolyVec& a, const PolyVec& b);

void add(Poly& r, const Poly& a);
void subtractFrom(const Poly& a, Poly& r);  // r = a - r
void reduce(Poly& p);                       // Barrett: into [-(q-1)/2, (q-1)/2]
void toMontgomery(Poly& p);                 // times 2^16, into (-q, q)

// SamplePolyCBD with eta = 2: coefficients in [-2, 2].
void sampleCbd2(std::span<const Byte, kCbdBytes> bytes, Poly& p);
// SampleNTT's parsing step: takes 12-bit candidates from `stream` and keeps
// those below q until p holds 256; returns how many it holds, starting from
// `filled`. The stream's length must be a multiple of 3.
std::size_t rejectionSample(std::span<const Byte> stream, Poly& p, std::size_t filled);

// ByteEncode12 of coefficients in (-q, q), stored as their value in [0, q).
void encode12(const Poly& p, std::span<Byte, kPolyBytes> out);
// ByteDecode12: coefficients in [0, q), each reduced modulo q.
void decode12(std::span<const Byte, kPolyBytes> in, Poly& p);
// Whether every 12-bit value is below q, i.e. ByteEncode12(ByteDecode12(in))
// gives back `in`. Works on public keys only, but does not branch anyway.
bool isCanonical12(std::span<const Byte, kPolyBytes> in);

// Compress_d then ByteEncode_d of coefficients in (-q, q); and the reverse,
// ByteDecode_d then Decompress_d, into [0, q).
void compressEncode10(const Poly& p, std::span<Byte, kPolyCompressedU> out);
void decodeDecompress10(std::span<const Byte, kPolyCompressedU> in, Poly& p);
void compressEncode4(const Poly& p, std::span<Byte, kPolyCompressedV> out);
void decodeDecompress4(std::span<const Byte, kPolyCompressedV> in, Poly& p);
void compressEncode1(const Poly& p, std::span<Byte, kMessageBytes> out);
void decodeDecompress1(std::span<const Byte, kMessageBytes> in, Poly& p);

}  // namespace onesite::tls::mlkem768::detail
