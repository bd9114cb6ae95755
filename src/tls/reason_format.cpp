/*
 * Builds the bracketed, blank-separated lists for log reasons by appending one item at a time; an
 * empty span yields "[]".
 */
#include "tls/reason_format.hpp"

#include <cstdio>

#include "base/quote.hpp"

namespace onesite::tls {
namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  // A 16-bit value prints as at most four hex digits, so the text and its terminator fit.
  char buf[12];
  int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string hexList(std::span<const std::uint16_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    appendHex(out, "%x", values[i]);
  }
  out += ']';
  return out;
}

std::string quotedList(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += quoteText(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace onesite::tls
