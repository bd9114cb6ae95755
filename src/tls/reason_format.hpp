#pragma once
// The value formats of the handshake log reasons: %x over a list of code
// points ("[302 301]": lower-case hexadecimal without prefix, blanks between,
// in square brackets) and %q over texts (double-quoted with escapes, a list
// as ["h2" "foo"]).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace onesite::tls {

std::string hexList(std::span<const std::uint16_t> values);

// Printable ASCII and valid UTF-8 stay as they are; the quote and the
// backslash are escaped, control characters become \n, \t, ... or \xNN
// (\u00NN for the C1 controls), and bytes that are not UTF-8 become \xNN.
std::string quoteText(std::string_view text);
std::string quotedList(std::span<const std::string> texts);

}  // namespace onesite::tls
