#pragma once
// Host names to ASCII by the UTS #46 lookup conversion: non-transitional,
// STD3 rules, hyphen, joiner and bidi checks, but no DNS length limits.
#include <optional>
#include <string>
#include <string_view>

namespace onesite::certs {

// The ASCII form of a UTF-8 host name (mapped to lower case, non-ASCII labels
// as "xn--" Punycode), or nullopt when the name does not convert. A dot that
// the mapping produces at the end is kept.
std::optional<std::string> idnaToAscii(std::string_view name);

}  // namespace onesite::certs
