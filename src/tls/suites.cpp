// Cipher suites: the recognised TLS 1.2 suites, the two orders of the enabled
// ones, and the TLS 1.3 suites.
#include <algorithm>
#include <array>
#include <span>

#include "tls/policy.hpp"
#include "tls/policy_parts.hpp"
#include "tls/reason_format.hpp"

namespace onesite::tls {
namespace {

enum class Auth : std::uint8_t { ecdsa, rsa };

struct Suite12 {
  std::uint16_t code;
  Auth auth;
};

// The enabled TLS 1.2 suites, all ECDHE. Both orders put the AEAD suites
// first; the ChaCha-first order leads with ChaCha20-Poly1305 for machines
// (or clients) without fast AES-GCM.
constexpr std::array<Suite12, 10> kAesGcmFirst12{{
    {0xC02B, Auth::ecdsa},
    {0xC02F, Auth::rsa},
    {0xC02C, Auth::ecdsa},
    {0xC030, Auth::rsa},
    {0xCCA9, Auth::ecdsa},
    {0xCCA8, Auth::rsa},
    {0xC009, Auth::ecdsa},
    {0xC013, Auth::rsa},
    {0xC00A, Auth::ecdsa},
    {0xC014, Auth::rsa},
}};
constexpr std::array<Suite12, 10> kChaChaFirst12{{
    {0xCCA9, Auth::ecdsa},
    {0xCCA8, Auth::rsa},
    {0xC02B, Auth::ecdsa},
    {0xC02F, Auth::rsa},
    {0xC02C, Auth::ecdsa},
    {0xC030, Auth::rsa},
    {0xC009, Auth::ecdsa},
    {0xC013, Auth::rsa},
    {0xC00A, Auth::ecdsa},
    {0xC014, Auth::rsa},
}};

// Every suite whose position in the client's list can decide the order:
// the enabled ten, twelve more this endpoint knows but never selects, and
// the TLS 1.3 suites.
constexpr std::array<std::uint16_t, 25> kRecognised{
    0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014,  // enabled
    0x009C, 0x009D, 0x002F, 0x0035,                                                  // RSA key exchange
    0xC012, 0x000A,                                                                  // 3DES
    0xC023, 0xC027, 0x003C,                                                          // CBC with SHA-256
    0xC007, 0xC011, 0x0005,                                                          // RC4
    0x1301, 0x1302, 0x1303,                                                          // TLS 1.3
};

// The RSA-key-exchange GCM suites are deliberately absent: a client that
// prefers them gets no say in the order.
constexpr std::array<std::uint16_t, 6> kAesGcm{0xC02B, 0xC02F, 0xC02C, 0xC030, 0x1301, 0x1302};

constexpr std::array<std::uint16_t, 3> kAesGcmFirst13{0x1301, 0x1302, 0x1303};
constexpr std::array<std::uint16_t, 3> kChaChaFirst13{0x1303, 0x1301, 0x1302};

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool keyFits(Auth auth, KeyType key) { return (auth == Auth::ecdsa) == (key == KeyType::ecdsaP256); }

}  // namespace

namespace detail {

bool firstRecognisedIsAesGcm(const ClientHello& hello) {
  auto first = std::find_if(hello.cipherSuites.begin(), hello.cipherSuites.end(),
                            [](std::uint16_t s) { return contains(kRecognised, s); });
  return first != hello.cipherSuites.end() && contains(kAesGcm, *first);
}

std::uint16_t chooseSuite13(const ClientHello& hello, bool aesGcmFirst) {
  for (std::uint16_t s : aesGcmFirst ? kAesGcmFirst13 : kChaChaFirst13)
    if (hello.offersSuite(s)) return s;
  return 0;
}

std::string noCommonSuiteReason(const ClientHello& hello) {
  return "tls: no cipher suite supported by both client and server; client offered: " + hexList(hello.cipherSuites);
}

}  // namespace detail

std::uint16_t usualSuite13(const Capabilities& caps) {
  return (caps.aesHardware ? kAesGcmFirst13 : kChaChaFirst13).front();
}

bool suiteFits12(const ClientHello& hello, const HelloPlan& plan, KeyType key, std::uint16_t suite) {
  auto it = std::find_if(kAesGcmFirst12.begin(), kAesGcmFirst12.end(), [suite](const Suite12& s) { return s.code == suite; });
  // Every enabled suite is an ECDHE suite, so each needs ECDHE to be possible.
  return it != kAesGcmFirst12.end() && keyFits(it->auth, key) && plan.ecdhePossible && hello.offersSuite(suite);
}

Result<std::uint16_t> chooseSuite12(const ClientHello& hello, const HelloPlan& plan, KeyType key) {
  const auto& order = plan.aesGcmFirst ? kAesGcmFirst12 : kChaChaFirst12;
  auto it =
      std::find_if(order.begin(), order.end(), [&](const Suite12& s) { return suiteFits12(hello, plan, key, s.code); });
  if (it == order.end()) return alertFailure(alert::handshakeFailure, detail::noCommonSuiteReason(hello));
  // Only a client that could not get TLS 1.3 from us ends up here, so a
  // fallback signal means something stripped its better offer (RFC 7507).
  if (hello.offersSuite(kFallbackScsv))
    return alertFailure(alert::inappropriateFallback, "tls: client using inappropriate protocol fallback");
  return it->code;
}

}  // namespace onesite::tls
