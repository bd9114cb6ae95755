#pragma once
// The value formats of the handshake log reasons: %x over a list of code
// points ("[302 301]": lower-case hexadecimal without prefix, blanks between,
// in square brackets) and %q over texts (double-quoted with escapes, a list
// as ["h2" "foo"]).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace onesite::tls {

std::string hexList(std::span<const std::uint16_t> values);

using onesite::quoteText;
std::string quotedList(std::span<const std::string> texts);

}  // namespace onesite::tls
