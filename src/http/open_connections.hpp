#pragma once
// Counts the connections the process has open. When most of those that were
// open at the peak have closed again, the allocator is asked to give its
// free memory back to the system, so that a burst of connections does not
// leave the process holding what the burst needed.

namespace onesite::http {

class OpenConnection {
 public:
  OpenConnection();
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

}  // namespace onesite::http
