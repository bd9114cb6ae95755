#include "tls/library_memory.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "base/block_cache.hpp"

namespace onesite::tls {

namespace {

// The blocks of the kept sizes this thread handed to the library last. The
// library frees many small blocks for every record buffer; asking the
// allocator the size of each (keepFreedBlock) costs more than looking here
// first. A block handed out on another thread, or pushed out of this list,
// is freed as usual, only not kept; a stale entry whose address came back
// for a small block is caught by keepFreedBlock's own size check.
constexpr int kLentSlots = 4;
struct Lent {
  void* blocks[kLentSlots];
  int next;
};
thread_local Lent lent;  // plain storage: valid while the thread ends, too

void noteLent(void* block) {
  lent.blocks[lent.next] = block;
  lent.next = (lent.next + 1) % kLentSlots;
}

// Forgets `block` if it is in the list; true when it was.
bool forgetLent(void* block) {
  for (void*& slot : lent.blocks) {
    if (slot == block) {
      slot = nullptr;
      return true;
    }
  }
  return false;
}

void* takeMemory(std::size_t size, const char*, int) {
  if (size >= kCachedBlockMin && size < kCachedBlockMax) {
    void* block = takeCachedBlock(size);
    if (!block) block = std::malloc(size);
    if (block) noteLent(block);
    return block;
  }
  return std::malloc(size);
}

void* resizeMemory(void* block, std::size_t size, const char*, int) {
  if (block) forgetLent(block);
  return std::realloc(block, size);
}

void giveBackMemory(void* block, const char*, int) {
  if (!block) return;
  if (!forgetLent(block) || !keepFreedBlock(block)) std::free(block);
}

}  // namespace

bool keepRecordBuffers() { return CRYPTO_set_mem_functions(takeMemory, resizeMemory, giveBackMemory) == 1; }

}  // namespace onesite::tls
