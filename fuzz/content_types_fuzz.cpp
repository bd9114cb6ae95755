// The readers of the system's media-type files (shared-mime-info globs2 and
// mime.types) on arbitrary bytes, and the lookups that follow.
//
// Beyond not crashing, promises are checked: nothing a media-type file says
// can put a control character or an edge blank into a type text, since that
// text goes straight into a response header; lower-casing is idempotent; and
// an extension is known exactly when its lower-case form is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "site/content_types.hpp"

namespace {

using onesite::site::lowerCaseExtension;
using onesite::site::TypeTables;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isHeaderSafe(std::string_view type) {
  for (unsigned char c : type)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return type.empty() || (type.front() != ' ' && type.back() != ' ' && type.front() != '\t' && type.back() != '\t');
}

void lookup(const TypeTables& tables, std::string_view ext) {
  std::string_view exact = tables.lookup(ext);
  check(isHeaderSafe(exact));
  std::string lower = lowerCaseExtension(ext);
  check(lowerCaseExtension(lower) == lower);
  std::string_view folded = tables.lookup(lower);
  check(isHeaderSafe(folded));
  // Registering an extension registers its lower-case form too, and both
  // lookups lower-case alike.
  check(exact.empty() == folded.empty());
}

// Looks up every extension the input could have registered: each glob's
// ".ext" and each blank-separated word with a dot put in front.
void probe(const TypeTables& tables, std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') lookup(tables, text.substr(i, text.find_first_of(":\n", i) - i));
    if (kBlanks.find(text[i]) != std::string_view::npos) continue;
    if (i > 0 && kBlanks.find(text[i - 1]) == std::string_view::npos) continue;
    std::size_t end = text.find_first_of(kBlanks, i);
    lookup(tables, "." + std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TypeTables globs;
  globs.addGlobs(text);
  probe(globs, text);

  TypeTables mimeTypes;
  mimeTypes.addMimeTypes(text);
  probe(mimeTypes, text);

  // One file after the other, as several mime.types files are read.
  mimeTypes.addGlobs(text);
  probe(mimeTypes, text);
  return 0;
}
