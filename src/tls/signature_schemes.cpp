// The scheme of the server's own signature. The client's order decides among
// the schemes the key and the version allow; SHA-1 is never allowed.
#include <algorithm>
#include <array>
#include <span>

#include "tls/policy.hpp"

namespace onesite::tls {
namespace {

constexpr std::uint16_t kEcdsaP256Sha256 = 0x0403, kEcdsaP384Sha384 = 0x0503, kEcdsaP521Sha512 = 0x0603;
constexpr std::uint16_t kPssRsaeSha256 = 0x0804, kPssRsaeSha384 = 0x0805, kPssRsaeSha512 = 0x0806;
constexpr std::uint16_t kPkcs1Sha256 = 0x0401, kPkcs1Sha384 = 0x0501, kPkcs1Sha512 = 0x0601;

// TLS 1.3 binds an ECDSA scheme to its curve, so a P-256 key has one scheme
// there; TLS 1.2 names only the hash.
constexpr std::array<std::uint16_t, 1> kEcdsa13{kEcdsaP256Sha256};
constexpr std::array<std::uint16_t, 3> kEcdsa12{kEcdsaP256Sha256, kEcdsaP384Sha384, kEcdsaP521Sha512};
constexpr std::array<std::uint16_t, 3> kRsa13{kPssRsaeSha256, kPssRsaeSha384, kPssRsaeSha512};
constexpr std::array<std::uint16_t, 6> kRsa12{kPssRsaeSha256, kPssRsaeSha384, kPssRsaeSha512,
                                              kPkcs1Sha256,   kPkcs1Sha384,   kPkcs1Sha512};

std::span<const std::uint16_t> allowed(std::uint16_t version, KeyType key) {
  bool v13 = version == kTls13;
  if (key == KeyType::ecdsaP256) return v13 ? std::span<const std::uint16_t>(kEcdsa13) : kEcdsa12;
  return v13 ? std::span<const std::uint16_t>(kRsa13) : kRsa12;
}

}  // namespace

Result<std::uint16_t> chooseSignatureScheme(const ClientHello& hello, std::uint16_t version, KeyType key) {
  if (!hello.hasSignatureAlgorithms) {
    if (version == kTls13) return localFailure(alert::missingExtension);
    return alertFailure(alert::handshakeFailure, "tls: missing signature_algorithms from TLS 1.2 peer");
  }
  auto ok = allowed(version, key);
  for (std::uint16_t s : hello.signatureSchemes) {
    if (std::find(ok.begin(), ok.end(), s) != ok.end()) return s;
  }
  return alertFailure(alert::handshakeFailure, "tls: peer doesn't support any of the certificate's signature algorithms");
}

}  // namespace onesite::tls
