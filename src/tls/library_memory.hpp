#pragma once
// How the TLS library takes and gives back memory.

namespace onesite::tls {

// Has the library's record buffers come from the thread's kept large blocks
// (base/block_cache.hpp); everything else it allocates goes to malloc as
// before. Must run before the library's first allocation, first thing in
// main; false when that moment has passed (the library then keeps its own
// allocator, which works the same, only slower).
bool keepRecordBuffers();

}  // namespace onesite::tls
