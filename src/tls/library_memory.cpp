#include "tls/library_memory.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "base/block_cache.hpp"

namespace onesite::tls {

namespace {

void* takeMemory(std::size_t size, const char*, int) {
  if (size >= kCachedBlockMin && size < kCachedBlockMax) {
    if (void* block = takeCachedBlock(size)) return block;
  }
  return std::malloc(size);
}

void* resizeMemory(void* block, std::size_t size, const char*, int) { return std::realloc(block, size); }

void giveBackMemory(void* block, const char*, int) {
  if (!keepFreedBlock(block)) std::free(block);
}

}  // namespace

bool keepRecordBuffers() { return CRYPTO_set_mem_functions(takeMemory, resizeMemory, giveBackMemory) == 1; }

}  // namespace onesite::tls
