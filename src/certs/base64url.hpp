#pragma once
// The URL-safe base64 alphabet without padding, as JOSE and ACME write binary
// values inside JSON.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace onesite::certs {

std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);

// Strict decoding: the URL-safe alphabet only, no padding, no blanks, and no
// stray bits in the last symbol; nullopt otherwise.
std::optional<std::string> base64urlDecode(std::string_view text);

}  // namespace onesite::certs
