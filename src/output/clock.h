// The output writer's time source.
//
// The monotonic reading drives the rate window, the timers and the replay
// budget, so a wall-clock step cannot stall them; the wall-clock reading only
// names spool files. Tests substitute a manual clock so that they never sleep
// through a window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace output {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Mono Now() = 0;
  // Now() to within a few milliseconds (the kernel's tick), on the same
  // timeline, for the rate window: it reads no hardware counter, whose
  // ordered read would wait for every memory access in flight.
  virtual Mono CoarseNow() { return Now(); }
  // Unix time in nanoseconds.
  virtual int64_t UnixNanos() = 0;
  // Blocks on `cv` (whose mutex `lk` holds) until notified or until Now()
  // reaches `deadline`. May return early; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         Mono deadline) = 0;
};

// The real clocks (steady_clock and system_clock). Thread-safe.
Clock& SystemClock();

}  // namespace output
