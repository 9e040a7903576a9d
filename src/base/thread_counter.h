// A counter that hot threads add to and any thread reads, without a locked
// instruction per add: each adding thread owns a cache line of its own.
// Threads: Add from any number of threads at once; Load from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// Which line a thread adds to: the first kThreadCounterLines threads alive
// at once each own one (the only writer of it in every counter, so an add
// is a plain load and store); any further thread shares the last one, with
// an atomic add. A thread's line goes to the next thread that starts once
// it ends; what it counted stays in the sum.
inline constexpr size_t kThreadCounterLines = 16;
unsigned ThreadCounterLine();

class ThreadCounter {
 public:
  void Add(uint64_t n = 1) {
    const unsigned i = ThreadCounterLine();
    std::atomic<uint64_t>& v = lines_[i].v;
    if (i + 1 < kThreadCounterLines) {
      v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      v.fetch_add(n, std::memory_order_relaxed);
    }
  }
  // The sum of every add that happened before the call, and possibly some
  // made during it.
  uint64_t Load() const {
    uint64_t sum = 0;
    for (const Line& l : lines_) sum += l.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> v{0};
  };
  Line lines_[kThreadCounterLines];
};

}  // namespace base
