#include "http/hpack_dynamic_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace onesite::http::hpack {
namespace {

// The table as a plain list, for comparison.
struct Model {
  std::deque<std::pair<std::string, std::string>> entries;  // newest first
  std::uint32_t size = 0;
  std::uint32_t maxSize = 4096;

  void evictTo(std::uint32_t limit) {
    while (size > limit) {
      size -= static_cast<std::uint32_t>(entries.back().first.size() + entries.back().second.size() + 32);
      entries.pop_back();
    }
  }
  void setMaxSize(std::uint32_t m) {
    maxSize = m;
    evictTo(m);
  }
  void insert(std::string name, std::string value) {
    const std::size_t entrySize = name.size() + value.size() + 32;
    if (entrySize > maxSize) {
      evictTo(0);
      return;
    }
    evictTo(static_cast<std::uint32_t>(maxSize - entrySize));
    entries.emplace_front(std::move(name), std::move(value));
    size += static_cast<std::uint32_t>(entrySize);
  }
};

void expectSame(const DynamicTable& t, const Model& m, int step) {
  ASSERT_EQ(t.count(), m.entries.size()) << step;
  ASSERT_EQ(t.size(), m.size) << step;
  ASSERT_EQ(t.maxSize(), m.maxSize) << step;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    ASSERT_EQ(t.at(i).name, m.entries[i].first) << step << " #" << i;
    ASSERT_EQ(t.at(i).value, m.entries[i].second) << step << " #" << i;
  }
}

// Many inserts of every size, including too large ones, and resizes: the
// bytes move to the front of the buffer many times on the way.
TEST(HpackDynamicTable, AgreesWithAPlainListThroughManyInsertsAndResizes) {
  DynamicTable t(4096);
  Model m;
  std::uint32_t rng = 12345;
  auto next = [&](std::uint32_t bound) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) % bound;
  };
  constexpr std::uint32_t kSizes[] = {0, 31, 32, 100, 256, 1000, 4095, 4096};
  for (int step = 0; step < 20000; ++step) {
    if (next(50) == 0) {
      std::uint32_t s = kSizes[next(std::size(kSizes))];
      t.setMaxSize(s);
      m.setMaxSize(s);
    } else {
      // Contents differ from step to step, so stale bytes would show.
      std::string name(1 + next(20), static_cast<char>('a' + step % 26));
      std::string value = std::to_string(step) + std::string(next(4) == 0 ? next(4200) : next(120), 'v');
      EXPECT_EQ(t.insert(name, value), name.size() + value.size() + 32 <= m.maxSize) << step;
      m.insert(std::move(name), std::move(value));
    }
    expectSame(t, m, step);
    // Memory follows what the table holds: at most twice its bytes rounded
    // up, never more than twice the capacity, and a slot per 32 bytes.
    EXPECT_LE(t.heldBytes(), 2 * 4096 + (4096 / 32) * 8) << step;
  }
}

TEST(HpackDynamicTable, ATableThatHoldsLittleTakesLittle) {
  DynamicTable t(4096);
  EXPECT_EQ(t.heldBytes(), 0u);
  t.insert("content-type", "text/plain; charset=utf-8");
  t.insert("x-content-type-options", "nosniff");
  t.insert("accept-ranges", "bytes");
  EXPECT_LE(t.heldBytes(), 256u);
}

}  // namespace
}  // namespace onesite::http::hpack
