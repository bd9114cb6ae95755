/*
 * Converts between PEM text and DER bytes. splitPem consumes its input line by line through
 * takeLine, matches each begin line with its end line and hands the joined body to decodeBase64;
 * pemEncode goes the other way. Broken armour fails the whole text, while a body that is not
 * base64 only leaves that block without DER, so the caller can still see its label.
 */
#include "certs/pem_blocks.hpp"

#include <array>

namespace onesite::certs {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimEnd(std::string_view line) {
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

// Takes one line off the front of `rest`, without its line feed.
std::string_view takeLine(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // A last line without a line feed takes all that is left; otherwise the line feed is consumed
  // too, so each call makes progress.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

// Printable ASCII without hyphens, so the label cannot run into the dashes around it. Spaces are
// allowed, as in "EC PRIVATE KEY".
bool validLabel(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (c == '-' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

// Strict base64: the standard alphabet, blank space ignored, padding only at
// the end and only to a multiple of four.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  // Built once, on first use; -1 marks a character outside the alphabet.
  static const std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;    // symbols in the current group of four
  int padding = 0;  // '=' seen so far
  for (char c : text) {
    if (isBlank(c)) continue;
    if (c == '=') {
      // One symbol holds only 6 bits, less than a byte, so padding needs at least two symbols
      // before it. This also limits it to two signs.
      if (count < 2) return std::nullopt;
      ++padding;
      ++count;
    } else {
      std::int8_t v = values[static_cast<unsigned char>(c)];
      if (v < 0 || padding > 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      ++count;
    }
    if (count == 4) {
      // Shifts the missing symbols in as zeros so the bytes sit at the usual places. "QQ=="
      // collects 16 << 6 | 16 = 1040, shifted by 12 it is 4259840, and the top byte is 65, "A".
      bits <<= 6 * padding;
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
      if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
      if (padding > 0) {
        count = -1;  // nothing may follow the padded group
        continue;
      }
      bits = 0;
      count = 0;
    } else if (count > 4 || count < 0) {
      return std::nullopt;
    }
  }
  // One to three symbols left over mean an unfinished group; -1 is the end after a padded one.
  if (count != 0 && count != -1) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<PemBlock>> splitPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view rest = text;
  for (;;) {
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    // A text that is empty or all blank gives an empty list, not a failure.
    if (rest.empty()) return blocks;

    std::string_view begin = trimEnd(takeLine(rest));
    if (!begin.starts_with(kBegin) || !begin.ends_with(kDashes) || begin.size() < kBegin.size() + kDashes.size())
      return std::nullopt;
    std::string_view label = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
    if (!validLabel(label)) return std::nullopt;

    std::string body;
    bool ended = false;
    while (!rest.empty()) {
      std::string_view line = trimEnd(takeLine(rest));
      if (line.starts_with(kEnd)) {
        // The exact length rules out extra text between label and dashes: for "CERTIFICATE" it is
        // 9 + 11 + 5 = 25.
        if (line.size() != kEnd.size() + label.size() + kDashes.size() ||
            line.substr(kEnd.size(), label.size()) != label || !line.ends_with(kDashes))
          return std::nullopt;
        ended = true;
        break;
      }
      // A second begin line lands in the body as well, where its hyphens make the decoding fail.
      body += line;
    }
    if (!ended) return std::nullopt;
    blocks.push_back(PemBlock{std::string(label), decodeBase64(body)});
  }
}

std::string pemEncode(std::string_view type, std::span<const std::uint8_t> der) {
  std::string out;
  // Four characters per three bytes, one line feed per 48 bytes (64 characters), and 40 for the
  // armour, padding and last line feeds.
  out.reserve(der.size() * 4 / 3 + der.size() / 48 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  std::size_t column = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++column == 64) {
      out.push_back('\n');
      column = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    std::uint32_t v = std::uint32_t{der[i]} << 16 | std::uint32_t{der[i + 1]} << 8 | der[i + 2];
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (std::size_t left = der.size() - i; left > 0) {
    // One or two bytes remain; the absent ones count as zero and their symbols become "=".
    std::uint32_t v = std::uint32_t{der[i]} << 16 | (left == 2 ? std::uint32_t{der[i + 1]} << 8 : 0);
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  // A full line has already been ended by put, so 48 bytes do not produce an empty line here.
  if (column != 0) out.push_back('\n');
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace onesite::certs
