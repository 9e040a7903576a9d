// The stop hand-shakes a source relies on, with plain threads standing in for
// its tasks: a close either sees the whole start or prevents it, a second
// close waits for the first (except on the handler's own thread), and the
// drain ends at the hand-overs or at the deadline, whichever comes first.
#include "base/source_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using Phase = SourceStop::Phase;

TEST(SourceStop, CloseBeforeStartStartsNothing) {
  SourceStop stop(1000ms);
  ASSERT_TRUE(stop.BeginClose());
  EXPECT_FALSE(stop.WasRunning());
  bool ran = false;
  EXPECT_FALSE(stop.Start(1, [&] { return ran = true; }));
  EXPECT_FALSE(ran);
  // A source that never ran has nothing to drain.
  stop.Drain();
  EXPECT_EQ(stop.phase(), Phase::kAbandoned);
  stop.Finish();
  EXPECT_FALSE(stop.BeginClose());
}

TEST(SourceStop, RefusedStartLeavesTheSourceOpen) {
  SourceStop stop(1000ms);
  Phase seen = Phase::kOpen;
  EXPECT_FALSE(stop.Start(1, [&] {
    seen = stop.phase();  // what a task started here would see
    return false;
  }));
  EXPECT_EQ(seen, Phase::kRunning);
  EXPECT_EQ(stop.phase(), Phase::kOpen);
  ASSERT_TRUE(stop.BeginClose());
  EXPECT_FALSE(stop.WasRunning());
}

// Two hand-overs: the drain waits for both, and a task waiting for the stop
// wakes at Drain with the deadline in place.
TEST(SourceStop, DrainEndsAtTheLastHandOver) {
  SourceStop stop(10s);
  std::promise<std::chrono::steady_clock::time_point> deadline;
  std::thread task;
  ASSERT_TRUE(stop.Start(2, [&] {
    task = std::thread([&] {
      stop.WaitStop();
      deadline.set_value(stop.Deadline());
      stop.TaskDrained();
    });
    return true;
  }));
  EXPECT_FALSE(stop.WaitStopFor(1ms));
  ASSERT_TRUE(stop.BeginClose());
  EXPECT_TRUE(stop.WasRunning());
  const auto before = std::chrono::steady_clock::now();
  stop.Drain();
  EXPECT_EQ(stop.phase(), Phase::kDraining);
  EXPECT_TRUE(stop.WaitStopFor(1ms));
  EXPECT_GE(deadline.get_future().get(), before + 10s);
  auto drained = std::async(std::launch::async, [&] { return stop.WaitDrained(); });
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout) << "one hand-over still due";
  stop.TaskDrained();
  EXPECT_TRUE(drained.get());
  task.join();
  stop.Finish();
}

TEST(SourceStop, StuckHandOverEndsTheDrainAtTheDeadline) {
  SourceStop stop(50ms);
  ASSERT_TRUE(stop.Start(1, [] { return true; }));
  ASSERT_TRUE(stop.BeginClose());
  stop.Drain();
  EXPECT_FALSE(stop.WaitDrained());
  EXPECT_TRUE(stop.Late());
  stop.Abandon();
  EXPECT_EQ(stop.phase(), Phase::kAbandoned);
  stop.Finish();
}

// A second close waits until the first has finished; on a thread that runs
// the source's handler it returns at once, since the first close may be
// waiting for that very handler.
TEST(SourceStop, SecondCloseWaitsExceptOnTheHandlerThread) {
  SourceStop stop(1000ms);
  ASSERT_TRUE(stop.Start(0, [] { return true; }));
  ASSERT_TRUE(stop.BeginClose());
  auto other = std::async(std::launch::async, [&] { return stop.BeginClose(); });
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  auto handler = std::async(std::launch::async, [&] {
    const SourceStop::HandlerThread mark(stop);
    EXPECT_TRUE(stop.OnHandlerThread());
    return stop.BeginClose();
  });
  ASSERT_EQ(handler.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(handler.get());
  EXPECT_FALSE(stop.OnHandlerThread());
  stop.Finish();
  EXPECT_FALSE(other.get());
}

}  // namespace
}  // namespace base
