#pragma once
// Media types by file extension: a built-in list, extended once per process
// from the system's media-type files.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace onesite::site {

// ext includes its leading dot (".html"); the empty extension has no type.
// Returns "" when no table knows the extension. The first call builds the
// tables; later calls take no lock.
std::string_view typeByExtension(std::string_view ext);

// The extension of a base name: from its last "." to the end, or "".
std::string_view extensionOf(std::string_view baseName);

// The two tables behind typeByExtension: extensions exactly as registered,
// and the same extensions lower-cased. Public so that tests and fuzz targets
// can build them from files and buffers of their own.
class TypeTables {
 public:
  // Holds the built-in list only.
  TypeTables();

  // The built-in list, then the first of globFiles that opens; only when
  // none of them opens, every one of mimeTypesFiles that opens, in order.
  // Never fails: unreadable files and unusable lines are passed over.
  static TypeTables load(std::span<const std::string_view> globFiles,
                         std::span<const std::string_view> mimeTypesFiles);

  // Register the lines of one file's content ("weight:type:glob" lines, or
  // "type ext ext ..." lines). Lines longer than kMaxLineLength are skipped.
  void addGlobs(std::string_view content);
  void addMimeTypes(std::string_view content);

  // Exact extension first, then its lower-case form; "" when unknown.
  std::string_view lookup(std::string_view ext) const;

  static constexpr std::size_t kMaxLineLength = 64 * 1024;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void addGlobLine(std::string_view line);
  void addMimeTypesLine(std::string_view line);
  void add(std::string_view ext, std::string_view type);

  Map byExtension_;
  Map byLowerExtension_;
};

// Lower-cases text for the extension tables: ASCII letters always; when the
// text holds a byte from 0x80 up, it is read as UTF-8 and the letters of the
// common alphabets are lower-cased too.
std::string lowerCaseExtension(std::string_view ext);

}  // namespace onesite::site
