#pragma once
// Media types by file extension: a built-in list, extended once per process
// from the system's media-type files.
#include <string_view>

namespace onesite::site {

// ext includes its leading dot (".html"); the empty extension has no type.
// Returns "" when no table knows the extension. The first call builds the
// tables; later calls take no lock.
std::string_view typeByExtension(std::string_view ext);

// The extension of a base name: from its last "." to the end, or "".
std::string_view extensionOf(std::string_view baseName);

}  // namespace onesite::site
