#pragma once
// The reactor reports a socket's readiness as edges: an edge that came while
// nothing waited on the socket (while an accepted socket was handed to its
// thread, or while its connection was busy writing or yielding) is not
// reported again. So before waiting for input, a connection asks the socket
// whether some is already there.
#include <sys/socket.h>

#include <cerrno>

namespace onesite::http {

// True when a read would not block: bytes, the end of input, or an error wait.
inline bool inputWaiting(int fd) {
  char c;
  ssize_t n;
  do n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace onesite::http
