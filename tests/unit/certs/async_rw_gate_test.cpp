#include "certs/async_rw_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

namespace onesite::certs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Mode = AsyncRwGate::Mode;

class RwGateTest : public ::testing::Test {
 protected:
  // Records "<name> in" once the gate is held; the holder lets go when told.
  void enter(std::string name, Mode mode, Deadline deadline = std::chrono::steady_clock::now() + 1h) {
    asio::co_spawn(ctx, [](RwGateTest* self, std::string name, Mode mode, Deadline deadline) -> asio::awaitable<void> {
      if (!co_await self->gate.acquire(mode, deadline)) {
        self->log.push_back(name + " gave up");
        co_return;
      }
      self->log.push_back(name + " in");
      self->holders[name] = mode;
    }(this, std::move(name), mode, deadline), asio::detached);
  }
  void leave(const std::string& name) {
    gate.release(holders.at(name));
    holders.erase(name);
  }
  void settle() {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
  }

  asio::io_context ctx;
  AsyncRwGate gate;
  std::vector<std::string> log;
  std::map<std::string, Mode> holders;
};

TEST_F(RwGateTest, ReadersShareAndAWaitingWriterHoldsLaterReadersBack) {
  enter("r1", Mode::shared);
  enter("r2", Mode::shared);
  enter("w", Mode::exclusive);
  enter("r3", Mode::shared);
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"r1 in", "r2 in"}));
  leave("r1");
  settle();
  EXPECT_EQ(log.size(), 2u) << "the writer waits for every reader";
  leave("r2");
  settle();
  EXPECT_EQ(log.back(), "w in");
  enter("w2", Mode::exclusive);
  settle();
  EXPECT_EQ(log.back(), "w in");
  leave("w");
  settle();
  EXPECT_EQ(log.back(), "r3 in") << "in arrival order";
  leave("r3");
  settle();
  EXPECT_EQ(log.back(), "w2 in");
  leave("w2");
  enter("r4", Mode::shared);
  settle();
  EXPECT_EQ(log.back(), "r4 in") << "an open gate admits at once";
}

TEST_F(RwGateTest, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  enter("r1", Mode::shared);
  settle();
  enter("w", Mode::exclusive, std::chrono::steady_clock::now() + 10ms);
  enter("r2", Mode::shared);
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"r1 in"}));
  ctx.restart();
  ctx.run_for(100ms);
  EXPECT_EQ(log, (std::vector<std::string>{"r1 in", "w gave up", "r2 in"}));
  leave("r1");
  leave("r2");
  enter("w3", Mode::exclusive);
  settle();
  EXPECT_EQ(log.back(), "w3 in") << "nothing is left held";
  leave("w3");
}

}  // namespace
}  // namespace onesite::certs
