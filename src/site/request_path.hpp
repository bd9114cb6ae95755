#pragma once
// Lexical work on request paths: nothing here touches the file system.
#include <string>
#include <string_view>

namespace onesite::site {

// Writes the cleaned form of path to out: rooted at "/", runs of "/" joined,
// "." elements dropped, each ".." dropped with the element before it (never
// rising above "/"), and no trailing "/" except for "/" itself. A path that
// does not begin with "/" is read as if it did.
void cleanPath(std::string_view path, std::string& out);

// The text after the last "/" once trailing slashes are gone; "/" for a path
// made only of slashes and "." for the empty path.
std::string_view lastElement(std::string_view path);

}  // namespace onesite::site
