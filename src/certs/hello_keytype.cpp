#include "certs/hello_keytype.hpp"

#include <algorithm>
#include <array>

namespace onesite::certs {

namespace {

// ECDSA with SHA-1, and with P-256/SHA-256, P-384/SHA-384, P-521/SHA-512.
constexpr std::array<std::uint16_t, 4> kEcdsaSchemes{0x0203, 0x0403, 0x0503, 0x0603};
constexpr std::uint16_t kSecp256r1 = 23;
// The ECDHE-ECDSA suites of TLS 1.2 and earlier. TLS 1.3 suites name no
// signature algorithm, so a client offering only those says nothing about
// ECDSA and gets RSA.
constexpr std::array<std::uint16_t, 7> kEcdsaSuites{0xC007, 0xC009, 0xC00A, 0xC023, 0xC02B, 0xC02C, 0xCCA9};

template <std::size_t N>
bool containsAny(const std::vector<std::uint16_t>& offered, const std::array<std::uint16_t, N>& wanted) {
  return std::any_of(offered.begin(), offered.end(),
                     [&](std::uint16_t v) { return std::find(wanted.begin(), wanted.end(), v) != wanted.end(); });
}

}  // namespace

bool supportsEcdsa(const HelloInfo& hello) {
  if (hello.signatureSchemes && !containsAny(*hello.signatureSchemes, kEcdsaSchemes)) return false;
  if (hello.supportedGroups && std::find(hello.supportedGroups->begin(), hello.supportedGroups->end(), kSecp256r1) ==
                                   hello.supportedGroups->end())
    return false;
  return containsAny(hello.cipherSuites, kEcdsaSuites);
}

}  // namespace onesite::certs
