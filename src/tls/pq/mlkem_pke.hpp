#pragma once
// The public-key encryption scheme underneath ML-KEM-768 (K-PKE): it
// encrypts a 32-byte message with randomness the caller derives. Hash
// failures are collected in the Hasher.
#include <cstddef>
#include <span>

#include "tls/pq/mlkem768.hpp"
#include "tls/pq/mlkem_hash.hpp"

namespace onesite::tls::mlkem768::detail {

inline constexpr std::size_t kPkeSecretKeySize = 1152;

// K-PKE.KeyGen(d); the encryption key is also ML-KEM's encapsulation key.
void pkeKeyGen(Hasher& hasher, std::span<const Byte, kSeedSize> d, std::span<Byte, kEncapsulationKeySize> ek,
               std::span<Byte, kPkeSecretKeySize> dk);

// K-PKE.Encrypt(ek, m, r). Coefficients of ek are reduced modulo q, not
// rejected: checking them is the caller's business.
void pkeEncrypt(Hasher& hasher, std::span<const Byte, kEncapsulationKeySize> ek, std::span<const Byte, 32> m,
                std::span<const Byte, 32> r, std::span<Byte, kCiphertextSize> ct);

// K-PKE.Decrypt(dk, c).
void pkeDecrypt(std::span<const Byte, kPkeSecretKeySize> dk, std::span<const Byte, kCiphertextSize> ct,
                std::span<Byte, 32> m);

}  // namespace onesite::tls::mlkem768::detail
