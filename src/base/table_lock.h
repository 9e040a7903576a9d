// A lock for tables that threads take for a few dozen instructions at a time
// and almost never find taken.
//
// Lockable (use it with std::lock_guard); not recursive; unlock only from the
// thread that locked.
#pragma once

#include <atomic>

namespace base {

// Its uncontended path is one compare-and-swap to lock and one exchange to
// unlock, inline: the capture threads take a table's lock once or twice for
// every DNS message. A thread that finds it taken spins briefly (the holder is nearly
// always about to leave) and then sleeps on the lock word until woken, so a
// long holder (a table's periodic expiry) costs waiters no CPU.
class TableLock {
 public:
  TableLock() = default;
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    lockSlow();
  }

  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaiters) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;    // held, nobody asleep on it
  static constexpr int kWaiters = 2;   // held, and a thread may be asleep on it

  void lockSlow();

  std::atomic<int> state_{kFree};
};

}  // namespace base
