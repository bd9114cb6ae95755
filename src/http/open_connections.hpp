#pragma once
// Counts the connections the process has open. When most of those that were
// open at the peak have closed again, the allocator is asked to give its
// free memory back to the system, so that a burst of connections does not
// leave the process holding what the burst needed. The same is done after one
// HTTP/2 connection let go of many streams at once.

namespace onesite::http {

class OpenConnection {
 public:
  OpenConnection();
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

// Gives the allocator's free pages back after a connection let go of many
// streams at once; at most once per 250 ms for the whole process, so that a
// client opening and ending bursts of streams in a loop cannot make the
// server walk its heaps on every round.
void trimAfterStreamBurst();

}  // namespace onesite::http
