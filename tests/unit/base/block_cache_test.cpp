#include "base/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace onesite {
namespace {

// Each test starts and ends with the thread keeping nothing.
class BlockCache : public ::testing::Test {
 protected:
  void SetUp() override { freeCachedBlocks(); }
  void TearDown() override { freeCachedBlocks(); }
};

TEST_F(BlockCache, KeepsOnlyBlocksOfTheKeptSizes) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {
      {kCachedBlockMin - 64, false},  // below: left to the allocator's own caches
      {kCachedBlockMin, true},        {17'000, true}, {kCachedBlockMax - 64, true},
      {kCachedBlockMax, false},       // above
      {1 << 20, false},
  };
  for (const Case& c : cases) {
    void* block = std::malloc(c.size);
    ASSERT_NE(block, nullptr);
    bool kept = keepFreedBlock(block);
    EXPECT_EQ(kept, c.kept) << c.size;
    if (!kept) std::free(block);
    freeCachedBlocks();
  }
  EXPECT_FALSE(keepFreedBlock(nullptr));
}

TEST_F(BlockCache, HandsOutAKeptBlockOnlyToATakerItFits) {
  void* small = std::malloc(16'800);
  void* large = std::malloc(17'800);
  ASSERT_TRUE(keepFreedBlock(small));
  ASSERT_TRUE(keepFreedBlock(large));

  EXPECT_EQ(takeCachedBlock(20'000), nullptr);  // neither is long enough
  void* taken = takeCachedBlock(17'500);
  EXPECT_EQ(taken, large);
  std::memset(taken, 0x5a, 17'500);  // the whole length is the taker's
  EXPECT_EQ(takeCachedBlock(17'500), nullptr);
  EXPECT_EQ(takeCachedBlock(16'500), small);
  EXPECT_EQ(takeCachedBlock(16'500), nullptr);
  std::free(taken);
  std::free(small);
}

TEST_F(BlockCache, KeepsAFewAndFreesTheRestOnDemand) {
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(std::malloc(17'000));
  int kept = 0;
  for (void* block : blocks) {
    if (keepFreedBlock(block))
      ++kept;
    else
      std::free(block);
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 8);  // a bounded few
  freeCachedBlocks();
  EXPECT_EQ(takeCachedBlock(17'000), nullptr);
}

// Blocks are kept per thread: another thread's are not handed out here, and
// a thread that ends frees its own (the leak checker would report them).
TEST_F(BlockCache, EachThreadKeepsItsOwnAndFreesThemAsItEnds) {
  void* other = nullptr;
  std::thread t([&] {
    other = std::malloc(17'000);
    ASSERT_TRUE(keepFreedBlock(other));
    void* more = std::malloc(17'000);
    ASSERT_TRUE(keepFreedBlock(more));
  });
  t.join();
  EXPECT_EQ(takeCachedBlock(17'000), nullptr);
}

}  // namespace
}  // namespace onesite
