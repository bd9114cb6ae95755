#pragma once
// Alerts and the failures every handshake step returns: a Failure whose code
// is the alert the endpoint sends (or none, for some failures) and whose text
// is the reason the handshake log line prints.
#include <boost/system/error_category.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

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

// The category of a handshake failure's code: the alert it sends, or none.
const boost::system::error_category& alertCategory();

// A failure that sends the alert `code`.
Failure alertFailure(std::uint8_t code, std::string reason);
// A failure that sends no alert: the peer is not speaking TLS, or has gone.
Failure silentFailure(std::string reason);
// The alert a failure sends; nothing when it sends none.
std::optional<std::uint8_t> alertOf(const Failure& f);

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
