#pragma once
// Gives the memory the calling thread's caches and the allocator keep free
// back to the system, after a burst of connections or streams has ended.

namespace onesite {

// Empties the calling thread's caches of freed blocks (Asio's recycled
// handler and coroutine-frame blocks, and the allocator's own per-thread
// cache), then has the allocator return every free page (malloc_trim). The
// cached blocks are the last ones the burst freed, spread over the whole
// heap: each would keep its page resident, and with it a few hundred pages
// that the burst used and no one uses any more.
//
// Call it on a thread that runs an io_context (from a handler), or on one
// that does not: Asio's cache is emptied only where there is one.
void giveBackFreeMemory();

}  // namespace onesite
