#pragma once
// The negotiation policy of the HTTPS endpoint: every choice the endpoint
// makes (version, suites and their order, group, signature scheme, ALPN) as
// pure functions of the parsed ClientHello. The engine then configures the
// TLS library so that it can only do what was chosen here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tls/client_hello.hpp"

namespace onesite::tls {

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 4588;
inline constexpr std::uint16_t kGroupX25519 = 29;
inline constexpr std::uint16_t kGroupSecp256r1 = 23;
inline constexpr std::uint16_t kGroupSecp384r1 = 24;
inline constexpr std::uint16_t kGroupSecp521r1 = 25;

enum class KeyType : std::uint8_t { ecdsaP256, rsa2048 };

// A failed handshake: the alert sent (none for some failures) and the reason
// text of the handshake log line.
struct Failure {
  std::optional<std::uint8_t> alert;
  std::string reason;
};

// Alert descriptions as the log line prints them ("handshake failure").
std::string_view alertDescription(std::uint8_t code);

// Choices that follow from the ClientHello alone, made before the
// certificate is known.
struct HelloPlan {
  std::uint16_t version = 0;  // kTls13 or kTls12
  bool orderA = false;        // AES-GCM first (hardware AES and the client's first choice)
  std::string alpn;           // chosen protocol; "" when the client sent no list
  // TLS 1.3 only:
  std::uint16_t suite13 = 0;
  std::uint16_t group13 = 0;
  bool helloRetry = false;    // no share for group13: a HelloRetryRequest follows
  // TLS 1.2 only:
  bool ecdhePossible = false;
  bool echoPointFormats = false;
};

// The groups this process offers for TLS 1.3, in preference order. Without
// the hybrid group available, it is simply never a candidate.
void setHybridGroupAvailable(bool available);

// Runs the hello-only checks and choices in the order the handshake meets
// them (version, compression, renegotiation info, early data, point formats,
// TLS 1.3 suite and group, ALPN). Fills `plan` or returns the failure.
std::optional<Failure> planHandshake(const ClientHello& hello, bool aesHardware, HelloPlan& plan);

// TLS 1.2, once the certificate's key type is known: the suite (with the
// TLS_FALLBACK_SCSV check after it).
std::optional<Failure> chooseSuite12(const ClientHello& hello, const HelloPlan& plan, KeyType key,
                                     std::uint16_t& suite);

// The scheme of the server's own signature, for the version and key.
std::optional<Failure> chooseSignatureScheme(const ClientHello& hello, std::uint16_t version, KeyType key,
                                             std::uint16_t& scheme);

// Whether this machine has AES-GCM acceleration (AES-NI and carry-less multiply).
bool hasAesHardware();

}  // namespace onesite::tls
