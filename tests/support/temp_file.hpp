#pragma once
// Files for tests that send them.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/unique_fd.hpp"

namespace onesite {

// An unnamed temporary file holding `content`; empty when it cannot be made.
inline UniqueFd fileWith(const std::string& content) {
  char path[] = "/tmp/onesite-test-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  if (!fd) return fd;
  ::unlink(path);
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) fd.reset();
  return fd;
}

}  // namespace onesite
