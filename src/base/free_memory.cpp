#include "base/free_memory.hpp"

#include <malloc.h>

#include <array>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>
#include <cstdlib>

#include "base/address_sanitizer.hpp"
#include "base/block_cache.hpp"

// Under AddressSanitizer the heap is the sanitizer's: glibc's allocator
// never runs, and its trim would be its first use, which is not safe from
// several threads at once.
#if !ONESITE_ADDRESS_SANITIZER && defined(__GLIBC__)
#define ONESITE_GLIBC_HEAP 1
#else
#define ONESITE_GLIBC_HEAP 0
#endif

namespace onesite {

namespace {

namespace ad = boost::asio::detail;

// Asio keeps freed handler, coroutine-frame and signal blocks in slots of the
// running thread, a few dozen per purpose. Taking a block asks for one byte:
// any cached block is large enough, and where a slot's block is unfit Asio
// frees one cached block instead; either way each call takes one block out
// of the cache, and the fresh one-byte block it hands out when none is left
// goes straight back to the allocator with the others.
template <typename Purpose>
void emptyAsioCache(ad::thread_info_base* thread) {
  std::array<void*, Purpose::cache_size> taken{};
  for (void*& block : taken) block = ad::thread_info_base::allocate(Purpose(), thread, 1);
  for (void* block : taken) boost::asio::aligned_delete(block);
}

void emptyAsioCaches() {
  ad::thread_info_base* thread = ad::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  emptyAsioCache<ad::thread_info_base::default_tag>(thread);
  emptyAsioCache<ad::thread_info_base::awaitable_frame_tag>(thread);
  emptyAsioCache<ad::thread_info_base::executor_function_tag>(thread);
  emptyAsioCache<ad::thread_info_base::cancellation_signal_tag>(thread);
  emptyAsioCache<ad::thread_info_base::parallel_group_tag>(thread);
}

#if ONESITE_GLIBC_HEAP
// glibc keeps the last few freed blocks of each small size per thread (its
// tcache: 7 of each of the 64 sizes up to 1,032 bytes), apart from its free
// lists, so malloc_trim never sees them. There is no call to empty it, but
// it holds only what was freed while it had room: taking twice its depth of
// every size empties it and then takes fresh blocks from the free lists,
// carved one after another from a few free gaps, so that they lie together
// on a few dozen pages. Freeing those first refills the cache with them;
// the old ones, freed into a full cache, go to the free lists and from there
// back to the system.
//
// The renewed cache is full (about 240 KB), where the old one may have held
// a few blocks on pages in use anyway. That pays only once the heap is
// mostly free space, where a cached block rarely shares its page with
// anything: when the burst left more free memory in the heaps than many
// times the cache's size.
constexpr std::size_t kCacheSizes = 64;
constexpr std::size_t kCacheDepth = 7;
constexpr std::size_t kRenewAbove = 16 << 20;  // free bytes in the heaps

void renewMallocCache() {
  std::array<std::array<void*, 2 * kCacheDepth>, kCacheSizes> blocks;
  for (std::size_t c = 0; c < kCacheSizes; ++c)
    for (void*& block : blocks[c]) block = std::malloc(24 + 16 * c);  // the largest request of size class c
  for (auto& ofSize : blocks)
    for (std::size_t i = ofSize.size(); i-- > 0;) std::free(ofSize[i]);
}
#endif

}  // namespace

void giveBackFreeMemory() {
  emptyAsioCaches();
  freeCachedBlocks();
#if ONESITE_GLIBC_HEAP
  // The first trim also merges the small blocks freed past the cache into
  // the free lists, so that the cache is refilled from those gaps and not
  // from blocks scattered like the ones it held.
  malloc_trim(0);
  if (mallinfo2().fordblks < kRenewAbove) return;
  renewMallocCache();
  malloc_trim(0);
#endif
}

}  // namespace onesite
