#include "agent/loop.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/caps.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

nanoseconds ToNanos(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

timespec ToTimespec(nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

// Re-arms the timer behind `fd` as if its first tick had been due `ago`
// and it had kept its `period` since: the kernel counts the ticks missed
// meanwhile at once, so the test needs no real waiting.
void FirstTickAgo(int fd, nanoseconds ago, nanoseconds period) {
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
  ASSERT_GT(ToNanos(now), ago) << "monotonic clock younger than the backlog";
  itimerspec its{};
  its.it_value = ToTimespec(ToNanos(now) - ago);
  its.it_interval = ToTimespec(period);
  ASSERT_EQ(::timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr), 0);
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

// Readiness is announced only once the signals are routed: a service
// manager may reload or stop the agent the moment it hears READY=1, and
// that signal must be queued for the loop, not end the process. The
// readiness callback stands in for the manager and signals at once.
TEST(AgentSignalRouting, ReadyOnlyAfterSignalsAreQueued) {
  EXPECT_EXIT(
      {
        int calls = 0;
        auto routing = RouteSignalsThenReady([&calls] {
          ++calls;
          sigset_t cur;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &cur);
          if (!sigismember(&cur, SIGHUP) || !sigismember(&cur, SIGTERM) ||
              !sigismember(&cur, SIGINT)) {
            _exit(20);
          }
          ::kill(::getpid(), SIGHUP);
          ::kill(::getpid(), SIGTERM);
        });
        if (!routing) _exit(21);
        if (calls != 1) _exit(22);
        auto poller = Poller::Create();
        if (!poller) _exit(23);
        if (!poller->Add(routing->reload.fd(), 1) || !poller->Add(routing->stop.fd(), 2)) _exit(24);
        if (routing->reload.Take() != SIGHUP) _exit(25);
        if (routing->stop.Take() != SIGTERM) _exit(26);
        if (poller->Wait(0) != -1) _exit(27);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The capability sets of one thread, from /proc: "CapEff" and the like.
std::string CapLine(const std::string& statusPath, const std::string& key) {
  std::ifstream f(statusPath);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<missing>";
}

// In a child: the drop is for good. Every set of the thread is empty, and so
// are those of a thread started afterwards.
TEST(AgentCapabilities, DropEmptiesEverySetForLaterThreadsToo) {
  EXPECT_EXIT(
      {
        if (!DropCapabilities()) _exit(30);
        const std::string zero = "\t0000000000000000";
        for (const char* key : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
          if (CapLine("/proc/thread-self/status", key) != zero) _exit(31);
        }
        bool threadOk = false;
        std::thread t([&] {
          threadOk = CapLine("/proc/thread-self/status", "CapEff") == zero &&
                     CapLine("/proc/thread-self/status", "CapPrm") == zero;
        });
        t.join();
        if (!threadOk) _exit(32);
        // Nothing can be raised again.
        if (::setgroups(0, nullptr) == 0 && ::getuid() == 0) _exit(33);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AgentTimer, StartsArmedWithItsPeriod) {
  for (const nanoseconds period : {nanoseconds(1500ms), nanoseconds(3h), nanoseconds(250us)}) {
    SCOPED_TRACE(period.count());
    auto t = PeriodicTimer::Start(period);
    ASSERT_TRUE(t.has_value());
    itimerspec cur{};
    ASSERT_EQ(::timerfd_gettime(t->fd(), &cur), 0);
    EXPECT_EQ(ToNanos(cur.it_interval), period);
    // The first tick is one period away, not due at once.
    EXPECT_GT(ToNanos(cur.it_value), nanoseconds(0));
    EXPECT_LE(ToNanos(cur.it_value), period);
  }
}

TEST(AgentTimer, MissedTicksCollapseIntoOne) {
  std::optional<PeriodicTimer> t;
  auto started = PeriodicTimer::Start(2s);
  ASSERT_TRUE(started.has_value());
  t.emplace(std::move(*started));
  auto poller = Poller::Create();
  ASSERT_TRUE(poller.has_value());
  ASSERT_TRUE(poller->Add(t->fd(), 7).has_value());
  EXPECT_EQ(poller->Wait(0), -1);
  // Five periods and a bit pass untaken: six expirations are pending.
  ASSERT_NO_FATAL_FAILURE(FirstTickAgo(t->fd(), 10s + 1ms, 2s));
  ASSERT_EQ(poller->Wait(1000), 7);
  EXPECT_TRUE(t->Take());
  // The backlog is gone: the next tick comes one period later, not at once.
  EXPECT_EQ(poller->Wait(0), -1);
  EXPECT_FALSE(t->Take());
  itimerspec cur{};
  ASSERT_EQ(::timerfd_gettime(t->fd(), &cur), 0);
  EXPECT_GT(ToNanos(cur.it_value), 0ns);
  EXPECT_LE(ToNanos(cur.it_value), nanoseconds(2s));
  // A released timer, tick pending or not, never wakes the loop again.
  ASSERT_NO_FATAL_FAILURE(FirstTickAgo(t->fd(), 1ms, 2s));
  t.reset();
  EXPECT_EQ(poller->Wait(0), -1);
}

// The aggregator wakes the loop from its adder threads: many wake-ups
// before the loop runs are one ready source, taken once.
TEST(AgentWakeup, WakesFromAnotherThreadAndCollapses) {
  auto w = Wakeup::Create();
  auto poller = Poller::Create();
  ASSERT_TRUE(w && poller);
  ASSERT_TRUE(poller->Add(w->fd(), 3).has_value());
  EXPECT_EQ(poller->Wait(0), -1);
  EXPECT_FALSE(w->Take());
  {
    std::thread t([&] {
      for (int i = 0; i < 1000; ++i) w->Wake();
    });
    t.join();
  }
  EXPECT_EQ(poller->Wait(1000), 3);
  EXPECT_TRUE(w->Take());
  EXPECT_EQ(poller->Wait(0), -1);
  EXPECT_FALSE(w->Take());
  // A wake-up from a thread that runs while the loop waits ends the wait.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    w->Wake();
  });
  EXPECT_EQ(poller->Wait(5000), 3);
  late.join();
  EXPECT_TRUE(w->Take());
}

TEST(AgentPoller, PicksAmongReadySourcesAtRandom) {
  // Two timers that are ready once they fired and are never drained.
  auto a = PeriodicTimer::Start(1h);
  auto b = PeriodicTimer::Start(1h);
  ASSERT_TRUE(a && b);
  ASSERT_NO_FATAL_FAILURE(FirstTickAgo(a->fd(), 1ms, 1h));
  ASSERT_NO_FATAL_FAILURE(FirstTickAgo(b->fd(), 1ms, 1h));
  auto poller = Poller::Create();
  ASSERT_TRUE(poller.has_value());
  ASSERT_TRUE(poller->Add(a->fd(), 1).has_value());
  ASSERT_TRUE(poller->Add(b->fd(), 2).has_value());
  std::map<int, int> picks;
  for (int i = 0; i < 400; ++i) ++picks[poller->Wait(1000)];
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_GT(picks[1], 100);
  EXPECT_GT(picks[2], 100);
}

}  // namespace
}  // namespace agent
