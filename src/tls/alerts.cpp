/*
 * Turns TLS alert codes into log text and into Failure values that carry the alert in their error
 * code. alertFailure and silentFailure store a value of one category, and alertOf reads it back,
 * so these three must agree on the same ranges: 0x100 to 0x1ff for an alert, 0x200 for none. The
 * category's messages and the local and remote reasons take their wording from a single table.
 */
#include "tls/alerts.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace onesite::tls {
namespace {

// The count is part of the type: a new entry needs it raised, or the initializer no longer fits.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 34> kDescriptions{{
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record MAC"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "revoked certificate"},
    {45, "expired certificate"},
    {46, "unknown certificate"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "error decoding message"},
    {51, "error decrypting message"},
    {60, "export restriction"},
    {70, "protocol version not supported"},
    {71, "insufficient security level"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {111, "certificate unobtainable"},
    {112, "unrecognized name"},
    {113, "bad certificate status response"},
    {114, "bad certificate hash value"},
    {115, "unknown PSK identity"},
    {116, "certificate required"},
    {120, "no application protocol"},
    {121, "encrypted client hello required"},
}};

// A code missing from the table still prints: 41 gives "alert(41)".
std::string describe(std::uint8_t code) {
  std::string_view d = alertDescription(code);
  return d.empty() ? "alert(" + std::to_string(code) + ")" : std::string(d);
}

// Alert codes sit above 0xff so that close_notify (0) is no "success" value.
constexpr int kAlertBase = 0x100;
// The first value past the alert range, so it still reads as an error while alertOf finds no alert
// in it.
constexpr int kNoAlert = 0x200;

class AlertCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls alert"; }
  std::string message(int value) const override {
    // For example 0x128 is 0x100 + 40 and prints "handshake failure".
    if (value >= kAlertBase && value < kAlertBase + 0x100) return describe(static_cast<std::uint8_t>(value - kAlertBase));
    return "no alert";
  }
};

}  // namespace

std::string_view alertDescription(std::uint8_t code) {
  auto it = std::find_if(kDescriptions.begin(), kDescriptions.end(), [code](const auto& d) { return d.first == code; });
  return it == kDescriptions.end() ? std::string_view{} : it->second;
}

std::string localErrorReason(std::uint8_t code) { return "local error: tls: " + describe(code); }

std::string remoteErrorReason(std::uint8_t code) { return "remote error: tls: " + describe(code); }

// Categories compare by identity, so the codes made here must share this one object; alertOf
// relies on that comparison.
const boost::system::error_category& alertCategory() {
  static const AlertCategory category;
  return category;
}

Failure alertFailure(std::uint8_t code, std::string reason) {
  return {boost::system::error_code(kAlertBase + code, alertCategory()), std::move(reason)};
}

Failure silentFailure(std::string reason) {
  return {boost::system::error_code(kNoAlert, alertCategory()), std::move(reason)};
}

// The category is checked as well as the range, because the same number in another category means
// something else. An alert of 0 (close_notify) is a present value, distinct from nullopt.
std::optional<std::uint8_t> alertOf(const Failure& f) {
  int v = f.code.value();
  if (f.code.category() != alertCategory() || v < kAlertBase || v >= kAlertBase + 0x100) return std::nullopt;
  return static_cast<std::uint8_t>(v - kAlertBase);
}

Failure localFailure(std::uint8_t code) { return alertFailure(code, localErrorReason(code)); }

}  // namespace onesite::tls
