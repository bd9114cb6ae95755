#pragma once
// Directory listings: reading the entries of an open directory and writing
// them as the HTML page that links to each one.
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace onesite::site {

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // as the entry itself says; a link to a directory is not one
};

// Reads every entry of the open directory dirFd ("." and ".." excluded) in
// the order the file system gives them. dirFd stays open and owned by the
// caller; it must not have been read from before.
std::error_code readDirEntries(int dirFd, std::vector<DirEntry>& out);

// Sorts entries by name, comparing bytes as unsigned values.
void sortByName(std::vector<DirEntry>& entries);

// Appends the whole listing page for entries, in their given order.
void appendListingPage(const std::vector<DirEntry>& entries, std::string& out);

// The pieces of one entry line, exposed for their own tests.
void appendEscapedText(std::string_view text, std::string& out);
void appendLink(std::string_view displayName, std::string& out);

}  // namespace onesite::site
