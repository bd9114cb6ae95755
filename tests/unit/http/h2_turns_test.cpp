// The turns of a connection's tasks: one turn in the thread's queue at a
// time, each running at most what was ready when it began.
#include "http/h2_turns.hpp"
#include "http/h2_task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace onesite::http {
namespace {

namespace asio = boost::asio;

TEST(H2Turns, ManyReadyFunctionsTakeOneTurnAtATime) {
  asio::io_context io;
  auto busy = TurnExecutor::over(io.get_executor());
  int ran = 0;
  for (int i = 0; i < 1000; ++i) asio::post(busy, [&ran] { ++ran; });
  // Queued on the thread after all of them, it runs after one turn's worth.
  int ranBeforeOther = -1;
  asio::post(io.get_executor(), [&] { ranBeforeOther = ran; });
  io.run();
  EXPECT_EQ(ran, 1000);
  EXPECT_GE(ranBeforeOther, 1);
  EXPECT_LE(ranBeforeOther, static_cast<int>(TurnExecutor::kTurnFunctions));
}

asio::awaitable<void> steps(char name, int count, std::string& trace) {
  for (int i = 0; i < count; ++i) {
    trace.push_back(name);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(H2Turns, ATaskThatYieldsLetsTheOthersIn) {
  asio::io_context io;
  auto a = TurnExecutor::over(io.get_executor());
  auto b = TurnExecutor::over(io.get_executor());
  std::string trace;
  // Two tasks of one connection share its turns; a second connection and a
  // task on the thread itself get theirs in between.
  asio::co_spawn(a, steps('a', 4, trace), asio::detached);
  asio::co_spawn(a, steps('A', 4, trace), asio::detached);
  asio::co_spawn(b, steps('b', 4, trace), asio::detached);
  asio::co_spawn(io, steps('t', 4, trace), asio::detached);
  io.run();
  // Which of a's tasks starts first is the executor's business; what counts
  // is that neither connection runs more than one step per task in a row.
  std::string connections;
  for (char c : trace)
    if (c != 't') connections.push_back(c);
  ASSERT_EQ(connections.size(), 12u) << trace;
  std::size_t runA = 0, runB = 0;
  for (char c : connections) {
    bool ofA = c == 'a' || c == 'A';
    runA = ofA ? runA + 1 : 0;
    runB = ofA ? 0 : runB + 1;
    EXPECT_LE(runA, 2u) << trace;
    EXPECT_LE(runB, 1u) << trace;
  }
  EXPECT_LT(trace.find('t'), trace.find('a', 1)) << trace;
}

TEST(H2Turns, FunctionsNeverRunAreDestroyedWithTheirContext) {
  auto held = std::make_shared<int>(0);
  bool ran = false;
  {
    asio::io_context io;
    auto turns = TurnExecutor::over(io.get_executor());
    asio::post(turns, [held, &ran] { ran = true; });
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

// The writer's wait for output: a wake with no task waiting is lost, and a
// woken task resumes in its connection's turn after what the thread had
// ready when it was woken (as a cancelled timer's task does), so a writer
// woken by the first response of a burst finds the rest of it too.
TEST(H2Turns, AWokenTaskResumesAfterTheThreadsReadyWork) {
  asio::io_context io;
  auto turns = TurnExecutor::over(io.get_executor());
  Wakeup wakeup(io.get_executor());
  std::string trace;
  wakeup.wake();
  asio::co_spawn(
      turns,
      [&]() -> asio::awaitable<void> {
        trace += 'w';
        co_await wakeup.wait();
        trace += 'W';
      },
      asio::detached);
  // The waiting task keeps the thread's loop running, as a timer's wait does.
  while (trace.empty() && io.run_one() > 0) {
  }
  ASSERT_EQ(trace, "w");
  ASSERT_FALSE(io.stopped());
  asio::post(io, [&] {
    trace += 'a';
    wakeup.wake();
    wakeup.wake();
    asio::post(io, [&] { trace += 'b'; });
  });
  io.run();
  EXPECT_EQ(trace, "wabW");
}

// A pump tells a handler that waited from one that completed at once by
// the thread's count of functions run: it moves across a suspension, not
// across work done without one.
TEST(H2Turns, TheCountOfRunsMovesOnlyAcrossASuspension) {
  asio::io_context io;
  auto turns = TurnExecutor::over(io.get_executor());
  bool movedWithoutWait = true;
  bool movedAcrossWait = false;
  asio::co_spawn(
      turns,
      [&]() -> asio::awaitable<void> {
        std::uint64_t before = TurnExecutor::runsOnThread();
        std::string trace;
        co_await steps('x', 0, trace);  // completes without suspending
        movedWithoutWait = TurnExecutor::runsOnThread() != before;
        before = TurnExecutor::runsOnThread();
        co_await steps('y', 1, trace);
        movedAcrossWait = TurnExecutor::runsOnThread() != before;
      },
      asio::detached);
  io.run();
  EXPECT_FALSE(movedWithoutWait);
  EXPECT_TRUE(movedAcrossWait);
}

}  // namespace
}  // namespace onesite::http
