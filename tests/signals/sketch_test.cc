#include "signals/sketch.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"

namespace signals {
namespace {

// Within 3% of the true count from ten to a million distinct names, each
// added several times (repeats must not count), with names shaped like the
// ones a resolver sees.
TEST(SignalsSketch, DistinctNamesWithinThreePercent) {
  for (uint64_t n : {10ull, 64ull, 65ull, 100ull, 1000ull, 5000ull, 10000ull, 20000ull, 50000ull,
                     100000ull, 1000000ull}) {
    SCOPED_TRACE(n);
    DistinctSketch s;
    for (uint64_t i = 0; i < n; i++) {
      const std::string name = "h" + std::to_string(i * 7919) + ".tunnel.example.test";
      const uint64_t h = base::HashBytes(name, 0x1234);
      s.Add(h);
      if (i % 3 == 0) s.Add(h);
    }
    const double est = static_cast<double>(s.Estimate());
    EXPECT_NEAR(est, static_cast<double>(n), 0.03 * static_cast<double>(n));
    if (n <= DistinctSketch::kExact) {
      EXPECT_EQ(s.Estimate(), n);
    }
  }
}

TEST(SignalsSketch, MemoryIsBoundedWhateverTheCount) {
  DistinctSketch s;
  EXPECT_EQ(s.Estimate(), 0u);
  for (uint64_t i = 0; i < 2000000; i++) s.Add(base::HashBytes(std::to_string(i), 7));
  EXPECT_EQ(s.Bytes(), DistinctSketch::kRegisters);
}

}  // namespace
}  // namespace signals
