#pragma once
// Lower-casing of host names as they arrive: ASCII letters and the letters of
// the common alphabets take their simple Unicode lower-case form.
#include <string>
#include <string_view>

namespace onesite::site {

// Appends text to out with every character lower-cased. The text is read as
// UTF-8; bytes that do not form a valid character are copied unchanged.
void appendLowerCase(std::string_view text, std::string& out);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t toLowerCase(char32_t c);

}  // namespace onesite::site
