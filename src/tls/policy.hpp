#pragma once
// The negotiation policy of the HTTPS endpoint: every choice the endpoint
// makes (version, suites and their order, group, signature scheme, ALPN) as
// pure functions of the parsed ClientHello. The engine then configures the
// TLS library so that it can only do what was chosen here.
//
// The engine's order of calls, per handshake:
//   first ClientHello:  parseClientHello (none: helloDecodeFailure), planHandshake;
//   TLS 1.3 with plan.helloRetry: after the HelloRetryRequest, parse the second
//     ClientHello, checkSecondHello against the first, then planHandshake again
//     on the second (it then names the same group without a retry);
//   full handshakes: checkBeforeCertificate, then certForHandshake;
//   TLS 1.2: chooseSuite12 with the certificate's key (fallback check included);
//   both: chooseSignatureScheme for the server's own signature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "certs/key_type.hpp"
#include "tls/alerts.hpp"
#include "tls/client_hello.hpp"

namespace onesite::tls {

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 4588;
inline constexpr std::uint16_t kGroupX25519 = 29;
inline constexpr std::uint16_t kGroupSecp256r1 = 23;
inline constexpr std::uint16_t kGroupSecp384r1 = 24;
inline constexpr std::uint16_t kGroupSecp521r1 = 25;
inline constexpr std::uint16_t kFallbackScsv = 0x5600;
inline constexpr std::uint8_t kPskDheKe = 1;  // psk_key_exchange_modes value

// The ALPN names in the server's order.
inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";
inline constexpr std::string_view kAlpnAcme = "acme-tls/1";

// The certificate's key type, as the certificate manager records it.
using certs::KeyType;

// What this process brings to the negotiation besides the fixed lists,
// found out once at start-up.
struct Capabilities {
  bool aesHardware = false;  // AES-GCM may go first (see hasAesHardware)
  bool hybridGroup = false;  // the X25519MLKEM768 provider is loaded
};

// Choices that follow from the ClientHello alone, made before the
// certificate is known.
struct HelloPlan {
  std::uint16_t version = 0;  // kTls13 or kTls12
  bool aesGcmFirst = false;   // hardware AES and the client's first recognised suite is AES-GCM
  std::string alpn;           // chosen protocol; "" when the client sent no list
  // TLS 1.3 only:
  std::uint16_t suite13 = 0;
  std::uint16_t group13 = 0;
  bool helloRetry = false;  // no share for group13: a HelloRetryRequest follows
  // TLS 1.2 only:
  bool ecdhePossible = false;
  bool echoPointFormats = false;
  std::uint16_t group12 = 0;  // the client's first TLS 1.2 group; 0 when ECDHE is impossible
};

// The failure of a ClientHello that does not decode (parseClientHello gave
// nothing): decode_error.
Failure helloDecodeFailure();

// Runs the hello-only checks and choices in the order the handshake meets
// them (version, compression, renegotiation info, early data, point formats,
// TLS 1.3 suite and group, ALPN, then the TLS 1.3 pre_shared_key shape).
// Without `caps.hybridGroup` the hybrid group is never a candidate.
// The plan, or the failure. When a HelloRetryRequest is planned, the checks
// after the group are left to the second ClientHello, as they would be met
// only there; the plan's `alpn` is still filled when it can be.
Result<HelloPlan> planHandshake(const ClientHello& hello, const Capabilities& caps);

// TLS 1.3, after a HelloRetryRequest for `group`: the second ClientHello must
// carry exactly one key share, for that group, no early data, and otherwise
// differ from the first only where a retry allows it (key_share, early_data
// removed, cookie, pre_shared_key, padding).
Result<> checkSecondHello(const ClientHello& first, const ClientHello& second, std::uint16_t group);

// Full handshakes, right before the certificate is asked for: TLS 1.3 needs
// signature_algorithms (missing_extension).
Result<> checkBeforeCertificate(const ClientHello& hello, const HelloPlan& plan);

// The TLS 1.3 suite the policy picks for a client that offers all three
// and puts AES-GCM first, as most do.
std::uint16_t usualSuite13(const Capabilities& caps);

// TLS 1.2, once the certificate's key type is known: the suite (with the
// TLS_FALLBACK_SCSV check after it).
Result<std::uint16_t> chooseSuite12(const ClientHello& hello, const HelloPlan& plan, KeyType key);

// Whether a TLS 1.2 suite is enabled, offered by the client and usable with
// this key and hello: what a resumed session's suite must still satisfy.
bool suiteFits12(const ClientHello& hello, const HelloPlan& plan, KeyType key, std::uint16_t suite);

// The scheme of the server's own signature, for the version and key.
Result<std::uint16_t> chooseSignatureScheme(const ClientHello& hello, std::uint16_t version, KeyType key);

// Whether this machine has AES-GCM acceleration (AES-NI and carry-less
// multiply on x86-64, the AES and PMULL extensions on AArch64). Probed once.
bool hasAesHardware();

}  // namespace onesite::tls
