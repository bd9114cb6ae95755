/*
 * Implements the public-key encryption scheme beneath ML-KEM: key generation, encryption and
 * decryption over vectors of three polynomials. The matrix A is never stored; its rows are
 * expanded from the public seed rho when needed, while secrets and noise come from a secret seed
 * and a running nonce. Products are taken in the NTT domain. Nothing here reports failure: hash
 * errors stay in the Hasher, whose ok() the caller must check before using the output.
 */
#include "tls/pq/mlkem_pke.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "tls/pq/mlkem_bytes.hpp"
#include "tls/pq/mlkem_poly.hpp"

namespace onesite::tls::mlkem768::detail {
namespace {

constexpr std::size_t kXofBlock = 168;  // the rate of SHAKE128
// 504 bytes hold 336 twelve-bit candidates, of which about 273 fall below q. The length is a
// multiple of three, so no three-byte group straddles the point where sampling resumes.
constexpr std::size_t kFirstSqueeze = 3 * kXofBlock;
constexpr std::size_t kEncodedT = kK * kPolyBytes;

// Three blocks of the stream fall short of 256 accepted candidates for about
// one polynomial in 140. A longer squeeze of the same stream begins with the
// bytes already used, so sampling resumes after them; doubling the length
// each time ends after one more squeeze in all but the rarest cases.
[[gnu::noinline]] void continueSampling(Hasher& hasher, std::span<const Byte, 32> rho, Byte x, Byte y, Poly& p,
                                        std::size_t filled) {
  std::array<Byte, 4 * kFirstSqueeze> onStack;
  std::vector<Byte> onHeap;
  std::size_t consumed = kFirstSqueeze;
  // Lengths run 1008, 2016, then 4032, the first that needs the heap. Each pass hashes from the
  // start but samples only past consumed; rereading old bytes would change the polynomial. A
  // failed hash yields zeros, which are accepted as coefficients, so the loop still ends.
  for (std::size_t length = 2 * kFirstSqueeze; filled < kN; length *= 2) {
    std::span<Byte> stream;
    if (length <= onStack.size()) {
      stream = std::span(onStack).first(length);
    } else {
      onHeap.resize(length);
      stream = onHeap;
    }
    hasher.xof(rho, x, y, stream);
    filled = rejectionSample(stream.subspan(consumed), p, filled);
    consumed = length;
  }
}

// SampleNTT(rho || x || y).
void sampleNtt(Hasher& hasher, std::span<const Byte, 32> rho, Byte x, Byte y, Poly& p) {
  std::array<Byte, kFirstSqueeze> stream;
  hasher.xof(rho, x, y, stream);
  const std::size_t filled = rejectionSample(stream, p, 0);
  if (filled < kN) continueSampling(hasher, rho, x, y, p, filled);
}

// Row i of A = (SampleNTT(rho || j || i))[i][j], or row i of its transpose.
void sampleMatrixRow(Hasher& hasher, std::span<const Byte, 32> rho, std::size_t i, bool transposed, PolyVec& row) {
  for (std::size_t j = 0; j < kK; ++j) {
    const auto bi = static_cast<Byte>(i), bj = static_cast<Byte>(j);
    // For i = 0 and j = 1 the suffix bytes are (1, 0), or (0, 1) when transposed. Key generation
    // and encryption must use opposite settings or decryption fails.
    sampleNtt(hasher, rho, transposed ? bi : bj, transposed ? bj : bi, row[j]);
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)).
void sampleNoise(Hasher& hasher, std::span<const Byte, 32> seed, Byte nonce, Poly& p) {
  std::array<Byte, kCbdBytes> bytes;
  hasher.prf(seed, nonce, bytes);
  sampleCbd2(bytes, p);
  wipe(bytes);
}

}  // namespace

// Hashes d with the rank into a public rho and a secret sigma, then computes t = A s + e. Nonces 0
// to 2 give s and 3 to 5 give e; reusing one would repeat a noise polynomial. Both t and s are
// stored in NTT form.
void pkeKeyGen(Hasher& hasher, std::span<const Byte, kSeedSize> d, std::span<Byte, kEncapsulationKeySize> ek,
               std::span<Byte, kPkeSecretKeySize> dk) {
  std::array<Byte, 64> rhoSigma;
  const std::array<Byte, 1> rank{static_cast<Byte>(kK)};
  hasher.g(d, rank, rhoSigma);
  const auto rho = std::span<const Byte>(rhoSigma).first<32>();
  const auto sigma = std::span<const Byte>(rhoSigma).last<32>();

  PolyVec s, e;
  Byte nonce = 0;
  for (auto& p : s) sampleNoise(hasher, sigma, nonce++, p);
  for (auto& p : e) sampleNoise(hasher, sigma, nonce++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  PolyVec row;
  for (std::size_t i = 0; i < kK; ++i) {
    sampleMatrixRow(hasher, rho, i, false, row);
    Poly t;
    multiplyAccumulate(t, row, s);
    // Must come before the addition, because e carries no such factor.
    toMontgomery(t);  // cancels the product's 2^-16
    add(t, e[i]);
    reduce(t);
    encode12(t, slice<kPolyBytes>(ek, i * kPolyBytes));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kEncodedT);
  for (std::size_t i = 0; i < kK; ++i) encode12(s[i], slice<kPolyBytes>(dk, i * kPolyBytes));

  wipe(s);
  wipe(e);
  wipe(rhoSigma);
}

// Deterministic in ek, m and r, which lets decaps encrypt again and compare ciphertexts. Nonces 0
// to 2 give y, 3 to 5 give e1 and 6 gives e2.
void pkeEncrypt(Hasher& hasher, std::span<const Byte, kEncapsulationKeySize> ek, std::span<const Byte, 32> m,
                std::span<const Byte, 32> r, std::span<Byte, kCiphertextSize> ct) {
  PolyVec t;
  for (std::size_t i = 0; i < kK; ++i) decode12(slice<kPolyBytes>(ek, i * kPolyBytes), t[i]);
  const auto rho = ek.last<32>();

  PolyVec y, e1;
  Poly e2;
  Byte nonce = 0;
  for (auto& p : y) sampleNoise(hasher, r, nonce++, p);
  for (auto& p : e1) sampleNoise(hasher, r, nonce++, p);
  sampleNoise(hasher, r, nonce, e2);
  for (auto& p : y) ntt(p);

  PolyVec row;
  Poly u;
  for (std::size_t i = 0; i < kK; ++i) {
    sampleMatrixRow(hasher, rho, i, true, row);
    multiplyAccumulate(u, row, y);
    // The inverse transform's scale already removes the 2^-16, so toMontgomery is not called here.
    inverseNttOfProduct(u);
    add(u, e1[i]);
    reduce(u);
    compressEncode10(u, slice<kPolyCompressedU>(ct, i * kPolyCompressedU));
  }

  Poly v, mu;
  multiplyAccumulate(v, t, y);
  inverseNttOfProduct(v);
  add(v, e2);
  // Each message bit becomes a coefficient, 0 for 0 and 1665, about q/2, for 1, leaving the widest
  // margin for noise.
  decodeDecompress1(m, mu);
  add(v, mu);
  reduce(v);
  compressEncode4(v, ct.last<kPolyCompressedV>());

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(u);
  wipe(v);
  wipe(mu);
}

void pkeDecrypt(std::span<const Byte, kPkeSecretKeySize> dk, std::span<const Byte, kCiphertextSize> ct,
                std::span<Byte, 32> m) {
  PolyVec u;
  for (std::size_t i = 0; i < kK; ++i) {
    decodeDecompress10(slice<kPolyCompressedU>(ct, i * kPolyCompressedU), u[i]);
    ntt(u[i]);
  }
  Poly v;
  decodeDecompress4(ct.last<kPolyCompressedV>(), v);

  PolyVec s;
  for (std::size_t i = 0; i < kK; ++i) decode12(slice<kPolyBytes>(dk, i * kPolyBytes), s[i]);
  Poly w;
  multiplyAccumulate(w, s, u);
  inverseNttOfProduct(w);
  subtractFrom(v, w);  // w = v - s^T u
  reduce(w);
  // Rounds to the nearer of 0 and q/2: a coefficient of 40 gives bit 0, 1700 gives bit 1. A
  // malformed ciphertext still produces some message; decaps detects it by encrypting again.
  compressEncode1(w, m);

  wipe(s);
  wipe(w);
}

}  // namespace onesite::tls::mlkem768::detail
