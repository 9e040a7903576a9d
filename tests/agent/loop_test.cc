#include "agent/loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(AgentSignalBlock, ThreadsStartedInsideInheritTheBlockAndTheCallerIsRestored) {
  ASSERT_FALSE(Blocked(SIGHUP));
  bool inWorker = false;
  {
    ScopedSignalBlock block;
    EXPECT_TRUE(Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGHUP));
    std::thread t([&] { inWorker = Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGHUP); });
    t.join();
  }
  EXPECT_TRUE(inWorker);
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGHUP));
}

// Runs in a child process: the signal queues change the thread's mask for
// good, and a stray signal must not reach the test runner.
TEST(AgentSignalQueue, BurstOfSignalsIsOnePendingEntry) {
  EXPECT_EXIT(
      {
        auto hup = SignalQueue::Open({SIGHUP});
        auto stop = SignalQueue::Open({SIGINT, SIGTERM});
        auto poller = Poller::Create();
        if (!hup || !stop || !poller) _exit(10);
        if (!poller->Add(hup->fd(), 1) || !poller->Add(stop->fd(), 2)) _exit(11);
        // Nothing pending: no source ready.
        if (poller->Wait(0) != -1) _exit(12);
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGHUP);
        if (poller->Wait(1000) != 1) _exit(13);
        if (hup->Take() != SIGHUP) _exit(14);
        // The three signals merged into one: the queue is empty again.
        if (poller->Wait(0) != -1) _exit(15);
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
        if (poller->Wait(1000) != 2) _exit(16);
        const int first = stop->Take();
        if (first != SIGTERM && first != SIGINT) _exit(17);
        if (poller->Wait(0) != -1) _exit(18);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AgentTimer, MissedTicksCollapseIntoOne) {
  // A long period keeps the checks below clear of the next tick even on a
  // loaded machine.
  auto t = PeriodicTimer::Start(200ms);
  ASSERT_TRUE(t.has_value());
  auto poller = Poller::Create();
  ASSERT_TRUE(poller.has_value());
  ASSERT_TRUE(poller->Add(t->fd(), 7).has_value());
  std::this_thread::sleep_for(1050ms);  // five periods pass untaken
  ASSERT_EQ(poller->Wait(1000), 7);
  EXPECT_TRUE(t->Take());
  // The backlog is gone: the next tick comes one period later, not at once.
  EXPECT_EQ(poller->Wait(0), -1);
  EXPECT_FALSE(t->Take());
  EXPECT_EQ(poller->Wait(1000), 7);
  EXPECT_TRUE(t->Take());
  // A stopped timer neither keeps a pending tick nor fires again.
  std::this_thread::sleep_for(250ms);
  t->Stop();
  EXPECT_EQ(poller->Wait(300), -1);
  EXPECT_FALSE(t->Take());
}

TEST(AgentPoller, PicksAmongReadySourcesAtRandom) {
  // Two timers that are always ready once they fired and are never drained.
  auto a = PeriodicTimer::Start(1ms);
  auto b = PeriodicTimer::Start(1ms);
  ASSERT_TRUE(a && b);
  auto poller = Poller::Create();
  ASSERT_TRUE(poller.has_value());
  ASSERT_TRUE(poller->Add(a->fd(), 1).has_value());
  ASSERT_TRUE(poller->Add(b->fd(), 2).has_value());
  std::this_thread::sleep_for(5ms);
  std::map<int, int> picks;
  for (int i = 0; i < 400; ++i) ++picks[poller->Wait(1000)];
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_GT(picks[1], 100);
  EXPECT_GT(picks[2], 100);
}

}  // namespace
}  // namespace agent
