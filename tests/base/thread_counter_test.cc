// The per-thread counter: every add of every thread is in the sum, also
// with more threads than lines (which then share one), and after threads
// end and others take their lines.
#include "base/thread_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ThreadCounter, SumsEveryAddOfEveryThread) {
  constexpr uint64_t kAdds = 20000;
  ThreadCounter c;
  // Rounds of threads at once: fewer than the lines, exactly as many, and
  // more (the rest then share the last line). Each round's threads end
  // before the next starts, so the next ones take lines already added to.
  uint64_t want = 0;
  for (const size_t threads : {size_t{3}, kThreadCounterLines - 1, 3 * kThreadCounterLines}) {
    SCOPED_TRACE(threads);
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; t++) {
      ts.emplace_back([&c, t] {
        for (uint64_t i = 0; i < kAdds; i++) c.Add(t % 2 == 0 ? 1 : 2);
      });
    }
    // Read while they add: never more than the final sum.
    const uint64_t during = c.Load();
    for (auto& t : ts) t.join();
    for (size_t t = 0; t < threads; t++) want += kAdds * (t % 2 == 0 ? 1 : 2);
    EXPECT_LE(during, want);
    EXPECT_EQ(c.Load(), want);
  }
  c.Add(5);
  EXPECT_EQ(c.Load(), want + 5);
}

}  // namespace
}  // namespace base
