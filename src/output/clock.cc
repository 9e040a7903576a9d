#include "output/clock.h"

#include "base/coarse_clock.h"

namespace output {
namespace {

class RealClock final : public Clock {
 public:
  Mono Now() override { return std::chrono::steady_clock::now(); }
  // steady_clock is CLOCK_MONOTONIC; its coarse form is the same clock.
  Mono CoarseNow() override {
    return Mono(std::chrono::duration_cast<Mono::duration>(base::CoarseNow()));
  }
  int64_t UnixNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 Mono deadline) override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace output
