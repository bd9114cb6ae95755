#pragma once
// Alerts and the failure value every handshake step returns: the alert the
// endpoint sends (none for some failures) and the reason text the handshake
// log line prints.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace onesite::tls {

namespace alert {
inline constexpr std::uint8_t closeNotify = 0;
inline constexpr std::uint8_t unexpectedMessage = 10;
inline constexpr std::uint8_t recordOverflow = 22;
inline constexpr std::uint8_t handshakeFailure = 40;
inline constexpr std::uint8_t illegalParameter = 47;
inline constexpr std::uint8_t decodeError = 50;
inline constexpr std::uint8_t decryptError = 51;
inline constexpr std::uint8_t protocolVersion = 70;
inline constexpr std::uint8_t internalError = 80;
inline constexpr std::uint8_t inappropriateFallback = 86;
inline constexpr std::uint8_t missingExtension = 109;
inline constexpr std::uint8_t unsupportedExtension = 110;
inline constexpr std::uint8_t unrecognizedName = 112;
inline constexpr std::uint8_t noApplicationProtocol = 120;
}  // namespace alert

struct Failure {
  std::optional<std::uint8_t> alert;
  std::string reason;
};

// Alert descriptions as the log line prints them ("handshake failure");
// empty for a code without one.
std::string_view alertDescription(std::uint8_t code);

// "local error: tls: " and the description of the alert just sent;
// "remote error: tls: " and the description of the alert the client sent.
// A code without a description prints as "alert(<code>)".
std::string localErrorReason(std::uint8_t code);
std::string remoteErrorReason(std::uint8_t code);

// A failure with the given alert whose reason is localErrorReason of it.
Failure localFailure(std::uint8_t code);

}  // namespace onesite::tls
