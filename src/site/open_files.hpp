#pragma once
// Files opened on this thread in the current turn of its event loop. Requests
// for the same file in one turn share the descriptor and its stat instead of
// opening the file again; the next turn starts empty. A shared file is used
// only while a fresh stat of its path still finds exactly the file that was
// opened (same inode, size, mode and change time), so a file replaced,
// removed, changed or made unreadable is never served from an earlier open.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

#include "base/unique_fd.hpp"

namespace onesite::site {

struct OpenFile {
  UniqueFd fd;
  struct stat st {};
};
using OpenFileRef = std::shared_ptr<const OpenFile>;

// What a path led to: the file opened for it, and whether the path named a
// directory whose index file that is.
struct SharedOpen {
  OpenFileRef file;
  bool viaIndex = false;
};

// The file shared for `path` in this turn, checked against the path as it is
// now; an empty result when there is none or it changed.
SharedOpen findOpenFile(std::string_view path);

// Shares a regular file opened for `path` (at `opened`, which is `path` or its
// index file) until the end of the turn, which `ex` runs.
void shareOpenFile(std::string_view path, std::string_view opened, SharedOpen open,
                   const boost::asio::any_io_executor& ex);

// Whether two stats describe the same, unchanged file.
bool sameFile(const struct stat& a, const struct stat& b);

}  // namespace onesite::site
