#pragma once
// Returning the free pages of the allocator to the system after an HTTP/2
// connection let go of many streams at once.

namespace onesite::http::h2 {

// Calls malloc_trim, at most once per kTrimInterval for the whole process: a
// client that opens and ends bursts of streams in a loop cannot make the
// server walk its heaps on every round.
void trimAfterBurst();

}  // namespace onesite::http::h2
