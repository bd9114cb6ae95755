// Content sniffing and the media-type file readers on arbitrary bytes.
//
// Beyond not crashing, two promises are checked: detection always names a
// type, and nothing a media-type file says can put a control character into
// a type text, since that text goes straight into a response header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/content_sniff.hpp"
#include "site/content_types.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isHeaderSafe(std::string_view type) {
  for (unsigned char c : type)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return type.empty() || (type.front() != ' ' && type.back() != ' ');
}

// Looks up every extension the input could have registered: each glob's
// ".ext" and each blank-separated word with a dot put in front.
void probe(const onesite::site::TypeTables& tables, std::string_view text) {
  auto lookup = [&](std::string_view ext) {
    check(isHeaderSafe(tables.lookup(ext)));
    check(isHeaderSafe(tables.lookup(onesite::site::lowerCaseExtension(ext))));
  };
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') lookup(text.substr(i, text.find_first_of(":\n", i) - i));
    if (kBlanks.find(text[i]) != std::string_view::npos) continue;
    if (i > 0 && kBlanks.find(text[i - 1]) == std::string_view::npos) continue;
    std::size_t end = text.find_first_of(kBlanks, i);
    lookup("." + std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view type = onesite::detectContentType(std::span<const unsigned char>(data, size));
  check(!type.empty());
  // Only the first bytes may matter.
  if (size > onesite::kSniffLength)
    check(type == onesite::detectContentType(std::span<const unsigned char>(data, onesite::kSniffLength)));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  onesite::site::TypeTables globs;
  globs.addGlobs(text);
  probe(globs, text);

  onesite::site::TypeTables mimeTypes;
  mimeTypes.addMimeTypes(text);
  probe(mimeTypes, text);
  return 0;
}
