#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.
// Every operation runs in constant time with respect to secret data: no
// branch and no memory index depends on a key, a message or a shared secret.
#include <cstddef>
#include <cstdint>
#include <span>

namespace onesite::tls::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 32;  // each of d, z and m

using Byte = std::uint8_t;

// ML-KEM.KeyGen_internal(d, z).
void keyGenDerand(std::span<const Byte, kSeedSize> d, std::span<const Byte, kSeedSize> z,
                  std::span<Byte, kEncapsulationKeySize> ek, std::span<Byte, kDecapsulationKeySize> dk);

// ML-KEM.Encaps_internal(ek, m), after the encapsulation-key modulus check;
// false when ek fails that check (nothing is written then).
bool encapsDerand(std::span<const Byte, kEncapsulationKeySize> ek, std::span<const Byte, kSeedSize> m,
                  std::span<Byte, kCiphertextSize> ct, std::span<Byte, kSharedSecretSize> sharedSecret);

// ML-KEM.Decaps, after the decapsulation-key hash check; false when dk fails
// that check. A ciphertext that does not match yields the implicit-rejection
// secret, chosen without a branch.
bool decaps(std::span<const Byte, kDecapsulationKeySize> dk, std::span<const Byte, kCiphertextSize> ct,
            std::span<Byte, kSharedSecretSize> sharedSecret);

// The same with fresh randomness from the system's cryptographic source;
// false also when that source fails.
bool keyGen(std::span<Byte, kEncapsulationKeySize> ek, std::span<Byte, kDecapsulationKeySize> dk);
bool encaps(std::span<const Byte, kEncapsulationKeySize> ek, std::span<Byte, kCiphertextSize> ct,
            std::span<Byte, kSharedSecretSize> sharedSecret);

}  // namespace onesite::tls::mlkem768
