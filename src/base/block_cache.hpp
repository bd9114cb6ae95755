#pragma once
// A thread's few freed large blocks, kept for its next taker of that size.
//
// A TLS connection's record buffers (about 17 KB each) are taken before and
// given back after every record, so that an idle connection holds none. Taken
// from the allocator each time, a block that size is carved from the top of
// the heap and merged back into it, which costs several hundred instructions
// both ways; the thread that gave one back is usually about to take one
// again, for the next record of this or another connection.

#include <cstddef>

namespace onesite {

// The sizes kept: every record buffer libssl takes, and little else.
inline constexpr std::size_t kCachedBlockMin = 16 * 1024;
inline constexpr std::size_t kCachedBlockMax = 24 * 1024;

// A kept block at least `size` bytes long (from the allocator's malloc), or
// null when the calling thread keeps none that large. Only for sizes in
// [kCachedBlockMin, kCachedBlockMax).
void* takeCachedBlock(std::size_t size) noexcept;

// Keeps a block from the allocator's malloc that is being freed, if its
// usable size is in the kept range and the calling thread has room; false
// when the caller must free it. A thread's blocks are freed when it ends.
bool keepFreedBlock(void* block) noexcept;

// Frees every block the calling thread keeps.
void freeCachedBlocks() noexcept;

}  // namespace onesite
