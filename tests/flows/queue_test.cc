// The hand-over queue between the conntrack reader and the receive loop:
// the two ways it ends, and order across wrap-around.
#include "flows/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace flows {
namespace {

TEST(BoundedQueue, FinishHandsOverWhatIsQueuedThenEnds) {
  BoundedQueue<int> q(4);
  std::vector<int> out;
  out.reserve(q.Capacity());
  const int first[] = {1, 2, 3};
  ASSERT_EQ(q.PushAll(first, 3), 3u);
  ASSERT_TRUE(q.PopAll(&out));
  // The next run wraps around the end of the slots.
  const int second[] = {4, 5, 6};
  ASSERT_EQ(q.PushAll(second, 3), 3u);
  q.Finish();
  EXPECT_EQ(q.PushAll(first, 3), 0u) << "a push after Finish was queued";
  ASSERT_TRUE(q.PopAll(&out));
  EXPECT_EQ(out, (std::vector<int>{4, 5, 6}));
  EXPECT_FALSE(q.PopAll(&out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(q.Close(), 0u);
}

TEST(BoundedQueue, CloseDropsAndCountsWhatIsQueued) {
  BoundedQueue<int> q(4);
  const int v[] = {1, 2, 3};
  ASSERT_EQ(q.PushAll(v, 3), 3u);
  EXPECT_EQ(q.Close(), 3u);
  EXPECT_EQ(q.Close(), 0u);
  std::vector<int> out;
  EXPECT_FALSE(q.PopAll(&out));
  EXPECT_TRUE(out.empty());
}

// A producer waiting for room is let go by either ending, having queued
// nothing more, whether it was already waiting or came after.
TEST(BoundedQueue, WaitingPushEndsWithNothingQueued) {
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "Finish" : "Close");
    BoundedQueue<int> q(2);
    const int v[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(q.PushAll(v, 2), 2u);
    size_t queued = 99;
    std::thread producer([&] { queued = q.PushAll(v + 2, 3); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (finish) {
      q.Finish();
    } else {
      EXPECT_EQ(q.Close(), 2u);
    }
    producer.join();
    EXPECT_EQ(queued, 0u);
    std::vector<int> out;
    EXPECT_EQ(q.PopAll(&out), finish);
    EXPECT_EQ(out, finish ? (std::vector<int>{1, 2}) : (std::vector<int>{}));
  }
}

}  // namespace
}  // namespace flows
