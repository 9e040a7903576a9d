#include "base/table_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

// Plain (non-atomic) updates under the lock from several threads: a lost
// update, or a second holder, shows as a wrong total or a broken invariant
// (and as a race under the thread sanitizer). One thread holds the lock for
// whole milliseconds now and then, so that waiters go past their spinning
// and sleep on the lock, and must be woken.
TEST(TableLock, ExcludesAndWakesSleepers) {
  TableLock mu;
  uint64_t count = 0;
  int inside = 0;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> broken{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::lock_guard g(mu);
        if (++inside != 1) broken = true;
        count++;
        if (t == 0 && i % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside--;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(count, uint64_t{kThreads} * kEach);
}

TEST(TableLock, TryLockFailsWhileHeldByAnotherThread) {
  TableLock mu;
  mu.lock();
  bool got = true;
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got);
  mu.unlock();
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace base
