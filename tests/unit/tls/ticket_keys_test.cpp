#include "tls/ticket_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace onesite::tls {
namespace {

using namespace std::chrono_literals;
using Clock = TicketKeyRing::Clock;

// Seeds 1, 2, 3, ... so every key is different and reproducible.
struct CountingRandom {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  bool operator()(std::span<std::uint8_t> out) const {
    int n = ++*calls;
    std::memset(out.data(), n, out.size());
    return true;
  }
};

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(TicketKey, PiecesAreThreeSlicesOfTheSeedsSha512) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  std::array<std::uint8_t, 64> digest{};
  SHA512(seed.data(), seed.size(), digest.data());
  TicketKey k = deriveTicketKey(seed, t0);
  EXPECT_EQ(0, std::memcmp(k.name.data(), digest.data(), 16));
  EXPECT_EQ(0, std::memcmp(k.aesKey.data(), digest.data() + 16, 16));
  EXPECT_EQ(0, std::memcmp(k.hmacKey.data(), digest.data() + 32, 16));
  EXPECT_EQ(k.created, t0);
}

TEST(TicketKeyRing, EmptyUntilTheFirstHandshake) {
  TicketKeyRing ring(CountingRandom{});
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_FALSE(ring.newest());
  ring.refresh(t0);
  ASSERT_TRUE(ring.newest());
  EXPECT_EQ(ring.size(), 1u);
}

// One ring through a week and a bit: each step is a handshake at that time
// and the ring it leaves, as creation times (hours after t0), newest first.
TEST(TicketKeyRing, RotatesDailyAndDropsWeekOldKeysOnlyWhenRotating) {
  struct Step {
    std::chrono::hours at;
    std::vector<int> keys;
  };
  const Step steps[] = {
      {0h, {0}},
      {23h, {0}},                    // not a day old yet
      {24h, {24, 0}},                // a day old: a new key goes first
      {30h, {24, 0}},
      {24h * 6 + 1h, {145, 24, 0}},
      {24h * 7, {145, 24, 0}},       // the first key is a week old but no rotation is due
      {24h * 7 + 1h, {169, 145, 24}},  // rotation drops it
      {24h * 20, {480}},             // a long pause: only the new key remains
  };
  TicketKeyRing ring(CountingRandom{});
  std::map<int, TicketKey::Bytes16> names;  // every key ever made, by creation hour
  for (const Step& s : steps) {
    ring.refresh(t0 + s.at);
    SCOPED_TRACE(s.at.count());
    auto newest = ring.newest();
    ASSERT_TRUE(newest);
    names[static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(newest->created - t0).count())] =
        newest->name;
    EXPECT_EQ(newest->created, t0 + std::chrono::hours(s.keys.front()));
    ASSERT_EQ(ring.size(), s.keys.size());
    for (int hour : s.keys) EXPECT_TRUE(ring.find(names.at(hour))) << hour;
  }
}

TEST(TicketKeyRing, EveryKeyStillInTheRingOpensTickets) {
  TicketKeyRing ring(CountingRandom{});
  ring.refresh(t0);
  TicketKey first = *ring.newest();
  ring.refresh(t0 + 24h);
  TicketKey second = *ring.newest();
  EXPECT_NE(first.name, second.name);
  ASSERT_TRUE(ring.find(first.name));
  EXPECT_EQ(ring.find(first.name)->aesKey, first.aesKey);
  EXPECT_EQ(ring.find(second.name)->hmacKey, second.hmacKey);
  ring.refresh(t0 + 24h * 8);
  EXPECT_FALSE(ring.find(first.name));
  EXPECT_FALSE(ring.find(second.name));
  std::array<std::uint8_t, 16> unknown{};
  EXPECT_FALSE(ring.find(unknown));
}

TEST(TicketKeyRing, AFailingRandomSourceLeavesTheRingAsItWas) {
  bool fail = false;
  TicketKeyRing ring([&fail](std::span<std::uint8_t> out) {
    std::memset(out.data(), 9, out.size());
    return !fail;
  });
  fail = true;
  ring.refresh(t0);
  EXPECT_EQ(ring.size(), 0u);
  fail = false;
  ring.refresh(t0);
  fail = true;
  ring.refresh(t0 + 24h * 8);
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.newest()->created, t0);
}

TEST(TicketKeyRing, HandshakesThatFindItStaleTogetherMakeOneKey) {
  CountingRandom random;
  TicketKeyRing ring(random);
  ring.refresh(t0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      ring.refresh(t0 + 25h);
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(*random.calls, 2);
  EXPECT_EQ(ring.size(), 2u);
}

}  // namespace
}  // namespace onesite::tls
