/*
 * Chooses the log text for a handshake that failed inside OpenSSL. The sources are tried in a
 * fixed order and the first to match wins: a peer alert held in the error code, the fixed wording
 * of knownReason, the alert sent, the alert received, the library's own text, and last a general
 * sentence.
 */
#include "tls/engine_failure.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "tls/alerts.hpp"

namespace onesite::tls {

namespace {

// Prints no leading zeros, so 0x0301 becomes "301", in the style of the "303" in the message
// below.
std::string hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The library's failures that the endpoint names in its own words. Each
// entry needs the library to have reported that very failure.
std::optional<std::string> knownReason(int reason, const EngineFailureFacts& f) {
  switch (reason) {
    case SSL_R_BINDER_DOES_NOT_VERIFY:
      return "tls: invalid PSK binder";
    case SSL_R_DIGEST_CHECK_FAILED:
      // 0x0304 is TLS 1.3; other versions get the second wording.
      return f.version == 0x0304 ? "tls: invalid client finished hash" : "tls: client's Finished message is incorrect";
    case SSL_R_BAD_KEY_SHARE:
      return "tls: invalid client key share";
    case SSL_R_BAD_ECPOINT:
      if (f.version == 0x0304) return "tls: invalid client key share";
      return std::nullopt;
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_DATA_LENGTH_TOO_LONG:
      // The text needs the actual length; without it, nullopt leaves the choice to the later
      // sources.
      if (f.oversizedLength) return "tls: oversized record received with length " + std::to_string(*f.oversizedLength);
      return std::nullopt;
    case SSL_R_WRONG_VERSION_NUMBER:
      if (f.strayRecordVersion)
        return "tls: received record with version " + hex(*f.strayRecordVersion) + " when expecting version 303";
      return std::nullopt;
    case SSL_R_INCONSISTENT_EXTMS:
      return "tls: session supported extended_master_secret but client does not";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "unexpected EOF";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string engineFailureReason(const EngineFailureFacts& f) {
  // Reason numbers are meaningful only within their library, so errors from others count as 0,
  // which matches no case below. With the offset at 1000, reason 1040 is the peer's alert 40,
  // "handshake failure".
  int reason = f.error != 0 && ERR_GET_LIB(f.error) == ERR_LIB_SSL ? ERR_GET_REASON(f.error) : 0;
  // The library reports a client's fatal alert as its code past this offset.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return remoteErrorReason(static_cast<std::uint8_t>(reason - SSL_AD_REASON_OFFSET));
  if (auto known = knownReason(reason, f)) return *known;
  if (f.alertSent) return localErrorReason(*f.alertSent);
  if (f.alertReceived) return remoteErrorReason(*f.alertReceived);
  if (f.error != 0) {
    // The lookup returns null for a code without text, and the general sentence is then used.
    if (const char* text = ERR_reason_error_string(f.error)) return std::string("tls: ") + text;
  }
  return "tls: handshake failed";
}

}  // namespace onesite::tls
