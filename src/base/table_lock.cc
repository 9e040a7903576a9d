#include "base/table_lock.h"

namespace base {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins before sleeping: about as long as the longest per-message critical
// section, so a waiter behind one rarely needs the kernel.
constexpr int kSpins = 100;

}  // namespace

void TableLock::lockSlow() {
  for (int i = 0; i < kSpins; i++) {
    CpuRelax();
    int expected = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  // From here on the lock is marked as having sleepers, so that its holder
  // wakes one on leaving; a thread that takes it this way keeps the mark
  // (there may be others asleep).
  while (state_.exchange(kWaiters, std::memory_order_acquire) != kFree) {
    state_.wait(kWaiters, std::memory_order_relaxed);
  }
}

}  // namespace base
