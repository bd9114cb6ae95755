/*
 * Builds a double-quoted, one-line form of arbitrary bytes. quoteText walks the text once, lets
 * utf8Sequence judge bytes from 0x80 up, and writes escapes for what must not appear raw.
 */
#include "base/quote.hpp"

#include <cstdio>

namespace onesite {
namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char buf[12];
  int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<std::size_t>(n));
}

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF included).
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty.
  unsigned char lead = b(0);
  std::size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (lead < 0xc2 || lead > 0xf4 || s.size() < len) return 0;
  // The mask keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  cp = lead & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i) & 0x3f);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
  return len;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      std::size_t len = utf8Sequence(text.substr(i), cp);
      if (len == 0) {
        // Just one byte is consumed, so a valid sequence that starts at the next byte is still
        // recognised.
        appendHex(out, "\\x%02x", c);
        ++i;
      } else if (cp < 0xa0) {
        appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
        i += len;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          appendHex(out, "\\x%02x", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace onesite
