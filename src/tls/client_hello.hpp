#pragma once
// Sans-I/O reading of a TLS ClientHello: the handshake message body (after the
// 4-byte handshake header) in, the fields the negotiation policy and the
// certificate manager look at out.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::tls {

struct ClientHello {
  std::uint16_t legacyVersion = 0;
  std::array<std::uint8_t, 32> random{};
  std::vector<std::uint8_t> sessionId;
  std::vector<std::uint16_t> cipherSuites;  // in the client's order, GREASE kept
  std::vector<std::uint8_t> compressionMethods;

  // Extensions; `has...` says whether the extension was present at all.
  bool hasServerName = false;
  std::string serverName;  // the host_name entry exactly as sent; "" when absent
  bool hasAlpn = false;
  std::vector<std::string> alpn;
  bool hasSupportedVersions = false;
  std::vector<std::uint16_t> supportedVersions;
  bool hasSupportedGroups = false;
  std::vector<std::uint16_t> supportedGroups;
  bool hasPointFormats = false;
  std::vector<std::uint8_t> pointFormats;
  bool hasSignatureAlgorithms = false;
  std::vector<std::uint16_t> signatureSchemes;
  bool hasKeyShare = false;
  struct KeyShare {
    std::uint16_t group;
    std::vector<std::uint8_t> key;
  };
  std::vector<KeyShare> keyShares;
  bool hasPskModes = false;
  std::vector<std::uint8_t> pskModes;
  bool hasPreSharedKey = false;
  std::size_t pskIdentityCount = 0;
  std::size_t pskBinderCount = 0;
  bool hasEarlyData = false;
  bool hasSessionTicket = false;
  std::vector<std::uint8_t> sessionTicket;
  bool hasRenegotiationInfo = false;
  bool renegotiationInfoEmpty = true;
  bool hasExtendedMasterSecret = false;
  std::vector<std::uint16_t> extensionOrder;  // extension types as they came
  // Every extension as it came, known or not: the second ClientHello after a
  // HelloRetryRequest is compared with the first on these bytes.
  struct Extension {
    std::uint16_t type;
    std::vector<std::uint8_t> data;
  };
  std::vector<Extension> extensions;

  bool offersSuite(std::uint16_t s) const;
  bool offersGroup(std::uint16_t g) const;
  bool offersProtocol(std::string_view alpnName) const;
  bool sentShareFor(std::uint16_t g) const;
  const KeyShare* shareFor(std::uint16_t g) const;  // the first share for g, or null
  bool hasExtension(std::uint16_t type) const;

  // The versions the client offers: its supported_versions list as sent, or
  // without that extension every version from the legacy field (TLS 1.3 and
  // above counting as TLS 1.2) down to TLS 1.0. A legacy field below TLS 1.0
  // offers just itself.
  std::vector<std::uint16_t> offeredVersions() const;
};

// Extension code points the reader and the policy look at.
namespace ext {
inline constexpr std::uint16_t serverName = 0;
inline constexpr std::uint16_t supportedGroups = 10;
inline constexpr std::uint16_t ecPointFormats = 11;
inline constexpr std::uint16_t signatureAlgorithms = 13;
inline constexpr std::uint16_t alpn = 16;
inline constexpr std::uint16_t padding = 21;
inline constexpr std::uint16_t extendedMasterSecret = 23;
inline constexpr std::uint16_t sessionTicket = 35;
inline constexpr std::uint16_t preSharedKey = 41;
inline constexpr std::uint16_t earlyData = 42;
inline constexpr std::uint16_t supportedVersions = 43;
inline constexpr std::uint16_t cookie = 44;
inline constexpr std::uint16_t pskKeyExchangeModes = 45;
inline constexpr std::uint16_t keyShare = 51;
inline constexpr std::uint16_t renegotiationInfo = 0xff01;
}  // namespace ext

// Fails (nullopt) when the message does not decode: truncated or trailing
// bytes, duplicate extensions, a server_name with two host names, an empty
// host name or one ending in a dot, and the other structural faults that
// make the handshake end with decode_error (see helloDecodeFailure in
// policy.hpp). Vectors are held to the length bounds of the protocol; the
// extensions read are server_name, supported_groups, ec_point_formats,
// signature_algorithms, ALPN, extended_master_secret, session_ticket,
// pre_shared_key, early_data, supported_versions, psk_key_exchange_modes,
// key_share and renegotiation_info. Others, GREASE included, are kept only
// as raw bytes.
std::optional<ClientHello> parseClientHello(std::span<const std::uint8_t> body);

}  // namespace onesite::tls
