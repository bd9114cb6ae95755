// ML-KEM-768 behaviour at its edges. Byte-exact agreement with an independent
// implementation is checked by the known-answer test in tests/node.
#include "tls/pq/mlkem768.hpp"

#include <array>
#include <cstddef>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

namespace kem = onesite::tls::mlkem768;
using kem::Byte;

using Seed = std::array<Byte, kem::kSeedSize>;
using EncapsulationKey = std::array<Byte, kem::kEncapsulationKeySize>;
using DecapsulationKey = std::array<Byte, kem::kDecapsulationKeySize>;
using Ciphertext = std::array<Byte, kem::kCiphertextSize>;
using Secret = std::array<Byte, kem::kSharedSecretSize>;

// 256 coefficients of 12 bits each: 256 * 12 / 8 = 384.
constexpr std::size_t kPolyBytes = 384;
// The secret vector comes first in dk, three polynomials of 384 bytes.
constexpr std::size_t kEkInDk = 1152;                                  // where dk holds ek
constexpr std::size_t kHashInDk = kEkInDk + kem::kEncapsulationKeySize;  // then H(ek)
constexpr std::size_t kZInDk = kHashInDk + 32;                         // then z

Seed filled(Byte b) {
  Seed s;
  s.fill(b);
  return s;
}

// Writes a 12-bit value as coefficient `index` of polynomial `poly` of t.
void setCoefficient(EncapsulationKey& ek, std::size_t poly, std::size_t index, unsigned value) {
  // Two coefficients share three bytes, so index 7 lies in the group that starts at byte 7 / 2 * 3
  // = 9. The value must fit in 12 bits.
  Byte* b = &ek[poly * kPolyBytes + index / 2 * 3];
  if (index % 2 == 0) {
    b[0] = static_cast<Byte>(value);
    b[1] = static_cast<Byte>((b[1] & 0xF0) | value >> 8);
  } else {
    // An odd index keeps its low four bits in the high nibble of the middle byte. For 3329 = 0xD01
    // that nibble becomes 1 and the last byte 0xD0, while the even neighbour's bits stay as they
    // were.
    b[1] = static_cast<Byte>((b[1] & 0x0F) | (value & 0x0F) << 4);
    b[2] = static_cast<Byte>(value >> 4);
  }
}

// J(z || c), computed here straight from libcrypto.
Secret rejectionSecret(const DecapsulationKey& dk, const Ciphertext& ct) {
  Secret out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, dk.data() + kZInDk, kem::kSeedSize), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, ct.data(), ct.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Mlkem768, FreshKeysRoundTrip) {
  Secret previous{};
  for (int i = 0; i < 20; ++i) {
    EncapsulationKey ek;
    DecapsulationKey dk;
    Ciphertext ct;
    Secret sent, received;
    ASSERT_TRUE(kem::keyGen(ek, dk));
    ASSERT_TRUE(kem::encaps(ek, ct, sent));
    ASSERT_TRUE(kem::decaps(dk, ct, received));
    EXPECT_EQ(sent, received);
    // previous starts as zeros, so the first round also rules out an all-zero secret.
    EXPECT_NE(sent, previous);
    previous = sent;
  }
}

// One key pair and one encapsulation from fixed seeds.
class Mlkem768Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed seeds make keys and ciphertext the same in each run. A failed assertion in SetUp keeps
    // the test body from running.
    kem::keyGenDerand(filled(1), filled(2), ek, dk);
    ASSERT_TRUE(kem::encapsDerand(ek, filled(3), ct, secret));
  }

  EncapsulationKey ek;
  DecapsulationKey dk;
  Ciphertext ct;
  Secret secret;
};

TEST_F(Mlkem768Keys, CorruptedCiphertextYieldsTheImplicitRejectionSecret) {
  struct Corruption {
    std::size_t byte;
    Byte flip;
  };
  // The first and last bytes of the compressed u and of the compressed v.
  for (const auto [byte, flip] : {Corruption{0, 0x01}, Corruption{959, 0x80}, Corruption{960, 0x10},
                                  Corruption{1087, 0xFF}}) {
    SCOPED_TRACE(byte);
    Ciphertext corrupted = ct;
    corrupted[byte] ^= flip;
    Secret first, second;
    // Decapsulation reports success for a corrupted ciphertext. The caller gets a secret derived
    // from z and the ciphertext, the same one each time, and so learns of the mismatch only when
    // the keys differ.
    ASSERT_TRUE(kem::decaps(dk, corrupted, first));
    ASSERT_TRUE(kem::decaps(dk, corrupted, second));
    EXPECT_NE(first, secret);
    EXPECT_EQ(first, rejectionSecret(dk, corrupted));
    EXPECT_EQ(first, second);
  }
  Secret genuine;
  ASSERT_TRUE(kem::decaps(dk, ct, genuine));
  EXPECT_EQ(genuine, secret);
}

TEST_F(Mlkem768Keys, EncapsulationKeyCoefficientsMustBeBelowQ) {
  struct Case {
    std::size_t poly, index;
    unsigned value;
    bool accepted;
  };
  // q is 3329, so 3328 is the largest value accepted. The positions touch each of the three
  // polynomials, first and last coefficients, and even and odd indexes, which are packed
  // differently.
  for (const Case c : {Case{0, 0, 0xFFF, false}, Case{1, 255, 0xFFF, false}, Case{2, 128, 0xFFF, false},
                       Case{2, 7, 3329, false}, Case{1, 64, 3328, true}, Case{0, 255, 0, true}}) {
    SCOPED_TRACE(testing::Message() << "poly " << c.poly << " index " << c.index << " value " << c.value);
    EncapsulationKey modified = ek;
    setCoefficient(modified, c.poly, c.index, c.value);
    Ciphertext out;
    Secret outSecret;
    // A known pattern shows whether a refused call wrote anything; both outputs must still hold it
    // after the two calls below.
    out.fill(0xA5);
    outSecret.fill(0xA5);
    EXPECT_EQ(kem::encapsDerand(modified, filled(3), out, outSecret), c.accepted);
    EXPECT_EQ(kem::encaps(modified, out, outSecret), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(out, [] { Ciphertext x; x.fill(0xA5); return x; }());
      EXPECT_EQ(outSecret, [] { Secret x; x.fill(0xA5); return x; }());
    }
  }
}

// decaps hashes the encapsulation key held in dk and compares it with the stored hash, so a
// flipped bit on either side of the comparison is refused. Unlike a damaged ciphertext, this is
// reported as a failure.
TEST_F(Mlkem768Keys, DecapsulationKeyMustCarryTheHashOfItsEncapsulationKey) {
  // A flip in the stored hash, in the stored t, and in the stored rho.
  for (const std::size_t byte : {kHashInDk, kHashInDk + 31, kEkInDk, kHashInDk - 1}) {
    SCOPED_TRACE(byte);
    DecapsulationKey modified = dk;
    modified[byte] ^= 0x01;
    Secret out;
    EXPECT_FALSE(kem::decaps(modified, ct, out));
  }
}

}  // namespace
