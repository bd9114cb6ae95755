#pragma once
// Sans-I/O reading of a TLS ClientHello: the handshake message body (after the
// 4-byte handshake header) in, the fields the negotiation policy and the
// certificate manager look at out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace onesite::tls {

struct ClientHello {
  std::uint16_t legacyVersion = 0;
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

  bool offersSuite(std::uint16_t s) const;
  bool offersGroup(std::uint16_t g) const;
  bool sentShareFor(std::uint16_t g) const;
};

// Fails (nullopt) when the message does not decode: truncated or trailing
// bytes, duplicate extensions, a server_name with two host names, an empty
// host name or one ending in a dot, and the other structural faults that
// make the handshake end with decode_error.
std::optional<ClientHello> parseClientHello(std::span<const std::uint8_t> body);

}  // namespace onesite::tls
