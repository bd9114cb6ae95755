#pragma once
// PEM text (RFC 7468) as the cache keeps it: blocks with blank space around
// them and nothing else.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace onesite::certs {

struct PemBlock {
  std::string type;                               // the label, e.g. "CERTIFICATE"
  std::optional<std::vector<std::uint8_t>> der;  // nullopt: the body is not base64
};

// The blocks of a text, in order. nullopt when anything but blank space stands
// outside the blocks or a block's armour is broken (no end line, an end line
// of another label, text on an armour line).
std::optional<std::vector<PemBlock>> splitPem(std::string_view text);

// One block with 64-character lines and a line feed after each line.
std::string pemEncode(std::string_view type, std::span<const std::uint8_t> der);

}  // namespace onesite::certs
