/*
 * Picks a media type for content by looking at its leading bytes. The sample is cut to the
 * sniffing limit and viewed in two ways, from position 0 and from the first non-space byte, and
 * each rule in a constant table is tested against the view its kind calls for. The first rule that
 * matches supplies the answer, and a sample no rule accepts is reported as an octet stream.
 * Nothing is allocated or kept between calls, and the returned views refer to string literals, so
 * they outlive the sample.
 */
#include "base/content_sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

// The rules run in a fixed order and the first match wins, so the order of
// kRules below is part of the behaviour: HTML and XML before the byte-order
// marks, every binary signature before the plain-text fallback.

namespace onesite {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

enum class Kind : std::uint8_t {
  htmlTag,       // from the first non-space byte, letters in either case, then " " or ">"
  prefixFromW,   // exact bytes from the first non-space byte
  prefix,        // exact bytes from position 0
  masked,        // from position 0; a zero mask byte leaves that position free
  mp4,
  text,
};

// The mp4 and text kinds leave the pattern empty because their tests are written in code. For
// masked rules the pattern must be zero wherever the mask is zero, or the rule can never match.
struct Rule {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // masked rules only; same length as pattern
  std::string_view type;
};

// Pattern bytes with embedded zeros are spelled with an explicit length.
template <std::size_t N>
constexpr std::string_view bytes(const char (&s)[N]) { return {s, N - 1}; }

// A pattern containing a zero byte needs bytes(), since a plain literal would end at the first
// zero: the icon patterns would become empty and match every sample. Some literals are split, as
// in "\x00" "asm", because a hex escape swallows any hex digits after it, and the "a" would join
// the number.
constexpr std::array kRules{
    Rule{Kind::htmlTag, "<!DOCTYPE HTML", {}, kHtml},
    Rule{Kind::htmlTag, "<HTML", {}, kHtml},
    Rule{Kind::htmlTag, "<HEAD", {}, kHtml},
    Rule{Kind::htmlTag, "<SCRIPT", {}, kHtml},
    Rule{Kind::htmlTag, "<IFRAME", {}, kHtml},
    Rule{Kind::htmlTag, "<H1", {}, kHtml},
    Rule{Kind::htmlTag, "<DIV", {}, kHtml},
    Rule{Kind::htmlTag, "<FONT", {}, kHtml},
    Rule{Kind::htmlTag, "<TABLE", {}, kHtml},
    Rule{Kind::htmlTag, "<A", {}, kHtml},
    Rule{Kind::htmlTag, "<STYLE", {}, kHtml},
    Rule{Kind::htmlTag, "<TITLE", {}, kHtml},
    Rule{Kind::htmlTag, "<B", {}, kHtml},
    Rule{Kind::htmlTag, "<BODY", {}, kHtml},
    Rule{Kind::htmlTag, "<BR", {}, kHtml},
    Rule{Kind::htmlTag, "<P", {}, kHtml},
    Rule{Kind::htmlTag, "<!--", {}, kHtml},
    Rule{Kind::prefixFromW, "<?xml", {}, "text/xml; charset=utf-8"},
    Rule{Kind::prefix, "%PDF-", {}, "application/pdf"},
    Rule{Kind::prefix, "%!PS-Adobe-", {}, "application/postscript"},
    Rule{Kind::masked, bytes("\xFE\xFF\x00\x00"), bytes("\xFF\xFF\x00\x00"), "text/plain; charset=utf-16be"},
    Rule{Kind::masked, bytes("\xFF\xFE\x00\x00"), bytes("\xFF\xFF\x00\x00"), "text/plain; charset=utf-16le"},
    Rule{Kind::masked, bytes("\xEF\xBB\xBF\x00"), bytes("\xFF\xFF\xFF\x00"), kPlainUtf8},
    Rule{Kind::prefix, bytes("\x00\x00\x01\x00"), {}, "image/x-icon"},
    Rule{Kind::prefix, bytes("\x00\x00\x02\x00"), {}, "image/x-icon"},
    Rule{Kind::prefix, "BM", {}, "image/bmp"},
    Rule{Kind::prefix, "GIF87a", {}, "image/gif"},
    Rule{Kind::prefix, "GIF89a", {}, "image/gif"},
    Rule{Kind::masked, bytes("RIFF\x00\x00\x00\x00WEBPVP"), bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"),
         "image/webp"},
    Rule{Kind::prefix, "\x89PNG\r\n\x1A\n", {}, "image/png"},
    Rule{Kind::prefix, "\xFF\xD8\xFF", {}, "image/jpeg"},
    Rule{Kind::masked, bytes("FORM\x00\x00\x00\x00" "AIFF"), bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"),
         "audio/aiff"},
    Rule{Kind::prefix, "ID3", {}, "audio/mpeg"},
    Rule{Kind::prefix, bytes("OggS\x00"), {}, "application/ogg"},
    Rule{Kind::prefix, bytes("MThd\x00\x00\x00\x06"), {}, "audio/midi"},
    Rule{Kind::masked, bytes("RIFF\x00\x00\x00\x00" "AVI "), bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"),
         "video/avi"},
    Rule{Kind::masked, bytes("RIFF\x00\x00\x00\x00WAVE"), bytes("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"),
         "audio/wave"},
    Rule{Kind::mp4, {}, {}, "video/mp4"},
    Rule{Kind::prefix, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    Rule{Kind::masked,
         bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"),
         bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"),
         "application/vnd.ms-fontobject"},
    Rule{Kind::prefix, bytes("\x00\x01\x00\x00"), {}, "font/ttf"},
    Rule{Kind::prefix, "OTTO", {}, "font/otf"},
    Rule{Kind::prefix, "ttcf", {}, "font/collection"},
    Rule{Kind::prefix, "wOFF", {}, "font/woff"},
    Rule{Kind::prefix, "wOF2", {}, "font/woff2"},
    Rule{Kind::prefix, "\x1F\x8B\x08", {}, "application/x-gzip"},
    Rule{Kind::prefix, "PK\x03\x04", {}, "application/zip"},
    Rule{Kind::prefix, bytes("Rar!\x1A\x07\x00"), {}, "application/x-rar-compressed"},
    Rule{Kind::prefix, bytes("Rar!\x1A\x07\x01\x00"), {}, "application/x-rar-compressed"},
    Rule{Kind::prefix, bytes("\x00" "asm"), {}, "application/wasm"},
    Rule{Kind::text, {}, {}, kPlainUtf8},
};
// The array takes its size from the list, so adding or dropping a rule fails to compile until this
// count is changed too.
static_assert(kRules.size() == 51);

constexpr bool isSpace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

constexpr unsigned char upper(unsigned char b) {
  return b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 'a' + 'A') : b;
}

// The pattern byte is cast because char may be signed: 0x89 would then compare as -119 against 137
// and the PNG rule would never match.
bool hasPrefix(Bytes s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (s[i] != static_cast<unsigned char>(p[i])) return false;
  return true;
}

// Free positions must still be present, as the length check covers the whole pattern. The two
// bytes FE FF alone therefore miss the four-byte UTF-16 rule and end up as UTF-8 plain text.
bool matchesMasked(Bytes s, std::string_view p, std::string_view mask) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if ((s[i] & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(p[i])) return false;
  return true;
}

// The patterns are upper case, so folding the sample byte makes letters match
// in either case while every other byte must match exactly.
bool matchesHtmlTag(Bytes fromW, std::string_view p) {
  // One byte beyond the tag is required, so a sample ending right after "<html" does not match.
  // That byte also keeps "<B" from claiming "<BODY>", where "O" follows.
  if (fromW.size() < p.size() + 1) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (upper(fromW[i]) != static_cast<unsigned char>(p[i])) return false;
  unsigned char after = fromW[p.size()];
  return after == ' ' || after == '>';
}

bool matchesMp4(Bytes s) {
  if (s.size() < 12) return false;
  // Big-endian; widening before the shift keeps a first byte of 0x80 or more out of the sign bit
  // of int.
  std::uint32_t boxSize = std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3];
  // Both conditions keep the loop in bounds: each offset is a multiple of 4 below boxSize, so at
  // least four sample bytes remain there. A size of 24 tests offsets 8, 16 and 20; a size of 0
  // tests none and fails. A box longer than the cut sample is refused.
  if (boxSize % 4 != 0 || boxSize > s.size()) return false;
  if (!hasPrefix(s.subspan(4), "ftyp")) return false;
  // Offset 12 holds the minor version, not a brand.
  for (std::size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;
    if (hasPrefix(s.subspan(offset), "mp4")) return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so does every
// byte from 0x20 up, including those above 0x7F, whether or not they form valid UTF-8.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// True for an empty span, so an empty or all-space sample is typed as plain text. Starting after
// the leading spaces loses nothing, since no space byte is a binary one.
bool looksLikeText(Bytes fromW) {
  for (unsigned char b : fromW)
    if (isBinaryByte(b)) return false;
  return true;
}

bool matches(const Rule& r, Bytes s, Bytes fromW) {
  switch (r.kind) {
    case Kind::htmlTag: return matchesHtmlTag(fromW, r.pattern);
    case Kind::prefixFromW: return hasPrefix(fromW, r.pattern);
    case Kind::prefix: return hasPrefix(s, r.pattern);
    case Kind::masked: return matchesMasked(s, r.pattern, r.mask);
    case Kind::mp4: return matchesMp4(s);
    case Kind::text: return looksLikeText(fromW);
  }
  return false;
}

}  // namespace

std::string_view detectContentType(std::span<const unsigned char> sample) {
  Bytes s = sample.first(std::min(sample.size(), kSniffLength));
  std::size_t w = 0;
  while (w < s.size() && isSpace(s[w])) ++w;
  // For an all-space sample w equals the size, which subspan accepts and turns into an empty view.
  Bytes fromW = s.subspan(w);
  for (const Rule& r : kRules)
    if (matches(r, s, fromW)) return r.type;
  // Reached only when the sample holds a binary byte and no signature matched, because the text
  // rule closes the table.
  return kOctetStream;
}

}  // namespace onesite
