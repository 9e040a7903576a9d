#include "base/mapped_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace base {
namespace {

struct Slot {
  uint64_t hash;
  const void* row;
};

// The pages start zeroed, come back zeroed after Discard, and belong to one
// owner at a time: a moved-from array is empty and unmaps nothing.
TEST(MappedArray, ZeroedDiscardedAndMovedWhole) {
  constexpr size_t kSlots = 3 * 4096 / sizeof(Slot) + 5;  // spans several pages
  auto a = MappedArray<Slot>::Map(kSlots);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(*a);
  EXPECT_EQ(a->size(), kSlots);
  for (size_t i = 0; i < kSlots; i++) ASSERT_EQ((*a)[i].row, nullptr) << i;
  for (size_t i = 0; i < kSlots; i++) (*a)[i] = Slot{i + 1, &a};

  MappedArray<Slot> b = std::move(*a);
  EXPECT_FALSE(*a);
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(b[kSlots - 1].hash, kSlots);

  b.Discard();
  for (size_t i = 0; i < kSlots; i++) {
    ASSERT_EQ(b[i].hash, 0u) << i;
    ASSERT_EQ(b[i].row, nullptr) << i;
  }
  // Still mapped and writable after a discard.
  b[0].hash = 7;
  EXPECT_EQ(b[0].hash, 7u);

  b = MappedArray<Slot>();
  EXPECT_FALSE(b);
}

}  // namespace
}  // namespace base
