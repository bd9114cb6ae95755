#pragma once
// The cache directory, by blocking file operations. The manager runs them on
// its workers; nothing here may run on an event loop.
#include <optional>
#include <string>
#include <string_view>

#include "certs/cert_manager.hpp"

namespace onesite::certs {

class CacheDir {
 public:
  explicit CacheDir(std::string dir) : dir_(std::move(dir)) {}

  // A missing file (or directory) is a miss; any other failure an error.
  CacheRead read(std::string_view name) const;

  // Creates the directory and its missing parents (0700; existing ones keep
  // their permissions), writes the bytes to a new 0600 temporary file beside
  // the entry, syncs it and renames it over the entry, unless the deadline
  // has passed by then. The temporary file never stays behind. A reader sees
  // the old entry or the new one, never a part.
  Result<> write(std::string_view name, std::string_view bytes, Deadline deadline) const;

  // Removing a missing entry is no error.
  Result<> remove(std::string_view name) const;

  const std::string& dir() const { return dir_; }

 private:
  std::optional<std::string> pathOf(std::string_view name) const;

  std::string dir_;
};

}  // namespace onesite::certs
