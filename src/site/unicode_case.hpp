#pragma once
// Lower-casing of UTF-8 text as host names and file extensions need it: ASCII
// letters and the letters of the common alphabets take their simple Unicode
// lower-case form. Bytes that do not form a valid character are copied
// unchanged, so two different malformed texts never fold into one.
#include <cstddef>
#include <string>
#include <string_view>

namespace onesite::site {

// The simple lower-case mapping of one code point (itself when it has none).
char32_t toLowerCase(char32_t c);

// One well-formed UTF-8 sequence at the front of s: its code point and
// length, or length 0 when the bytes there are not one (overlong forms and
// surrogates included).
struct Utf8Char {
  char32_t cp = 0;
  std::size_t size = 0;
};
Utf8Char decodeUtf8(std::string_view s);

template <class Put>
void encodeUtf8(char32_t cp, Put& put) {
  auto byte = [&](char32_t v) { put(static_cast<char>(static_cast<unsigned char>(v))); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

// Calls put(char) for each byte of the lower-cased text; allocates nothing.
template <class Put>
void lowerCaseUtf8(std::string_view text, Put&& put) {
  while (!text.empty()) {
    auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      put(lead >= 'A' && lead <= 'Z' ? static_cast<char>(lead + 0x20) : text.front());
      text.remove_prefix(1);
      continue;
    }
    Utf8Char c = decodeUtf8(text);
    if (c.size == 0) {
      put(text.front());
      text.remove_prefix(1);
      continue;
    }
    encodeUtf8(toLowerCase(c.cp), put);
    text.remove_prefix(c.size);
  }
}

// Appends text to out with every character lower-cased.
inline void appendLowerCase(std::string_view text, std::string& out) {
  lowerCaseUtf8(text, [&](char c) { out.push_back(c); });
}

}  // namespace onesite::site
