#pragma once
// Directory listings: reading the entries of an open directory and writing
// them as the HTML page that links to each one.
#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/handler.hpp"

namespace onesite::site {

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // as the entry itself says; a link to a directory is not one
};

// Reads the entries of an open directory ("." and ".." excluded) in the order
// the file system gives them, a batch at a time.
class DirReader {
 public:
  // dirFd stays open and owned by the caller; it must not have been read
  // from before.
  std::error_code open(int dirFd);
  // Appends at most `max` further entries; `done` tells that the directory
  // has no more.
  std::error_code read(std::vector<DirEntry>& out, std::size_t max, bool& done);

 private:
  struct Closer {
    void operator()(DIR* d) const;
  };
  std::unique_ptr<DIR, Closer> dir_;
};

// Sorts entries by name, comparing bytes as unsigned values.
void sortByName(std::vector<DirEntry>& entries);

// The listing page for entries, in their given order, made piece by piece
// (a piece is an entry's line; the first carries the page's opening, the
// last its end) so that a long page is never held whole.
class ListingPage final : public http::PieceSource {
 public:
  explicit ListingPage(const std::vector<DirEntry>& entries) : entries_(entries) {}

 private:
  std::size_t pieces() const override { return entries_.empty() ? 1 : entries_.size(); }
  void appendPiece(std::size_t i, std::string& out) const override;

  const std::vector<DirEntry>& entries_;
};

// Appends the whole listing page.
void appendListingPage(const std::vector<DirEntry>& entries, std::string& out);

// The pieces of one entry line, exposed for their own tests.
void appendEscapedText(std::string_view text, std::string& out);
void appendLink(std::string_view displayName, std::string& out);

}  // namespace onesite::site
