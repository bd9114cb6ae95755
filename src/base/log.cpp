#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace onesite {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // snprintf reports what it would have written, which can exceed the buffer.
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof prefix) n = sizeof prefix - 1;
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(text);
  line.push_back('\n');
  // A line is written by one write(2); O_APPEND-like atomicity for pipes holds up
  // to PIPE_BUF, and longer lines (call stacks) are finished in a loop.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace onesite
