#include "base/block_cache.hpp"

#include <malloc.h>

#include <cstdlib>

namespace onesite {

namespace {

// Two blocks serve one connection's read and write buffers; the other two
// let a second connection's record start before the first's buffers are
// back, as when a thread moves from one busy connection to the next.
constexpr int kSlots = 4;

// Plain storage that lives as long as the thread: the allocator calls in here
// at any time, also while the thread's other thread-local objects are being
// destroyed.
struct Kept {
  void* blocks[kSlots];
  std::size_t sizes[kSlots];
  int count;
  bool closed;  // the thread is ending: nothing more is kept
};
thread_local Kept kept;

// Frees the thread's blocks as it ends; made on the first block kept.
struct Release {
  ~Release() {
    freeCachedBlocks();
    kept.closed = true;
  }
};

}  // namespace

void* takeCachedBlock(std::size_t size) noexcept {
  for (int i = kept.count; i-- > 0;) {
    if (kept.sizes[i] < size) continue;
    void* block = kept.blocks[i];
    --kept.count;
    kept.blocks[i] = kept.blocks[kept.count];
    kept.sizes[i] = kept.sizes[kept.count];
    return block;
  }
  return nullptr;
}

bool keepFreedBlock(void* block) noexcept {
  if (block == nullptr || kept.closed || kept.count == kSlots) return false;
  std::size_t usable = malloc_usable_size(block);
  if (usable < kCachedBlockMin || usable >= kCachedBlockMax) return false;
  thread_local Release release;
  (void)release;
  kept.blocks[kept.count] = block;
  kept.sizes[kept.count] = usable;
  ++kept.count;
  return true;
}

void freeCachedBlocks() noexcept {
  while (kept.count > 0) std::free(kept.blocks[--kept.count]);
}

}  // namespace onesite
