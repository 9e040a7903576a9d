// The phases in which a source of observations stops (input first, then
// what it received goes to the handler until a deadline, the rest is lost).
// Threads: Start from the thread that runs the source, the close steps from
// the one whose BeginClose returned true, the task steps from the source's
// tasks; phase(), Deadline() and OnHandlerThread() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace base {

class SourceStop {
 public:
  enum class Phase : int {
    kOpen,       // opened, no task runs yet
    kRunning,    // the tasks take input and hand it over
    kDraining,   // input has stopped: the tasks hand over what is left
    kAbandoned,  // nothing more goes to the handler; the tasks end at once
  };

  // `drainLimit`: how long the drain may take, from Drain on.
  explicit SourceStop(std::chrono::milliseconds drainLimit) : limit_(drainLimit) {}
  SourceStop(const SourceStop&) = delete;
  SourceStop& operator=(const SourceStop&) = delete;

  // --- The source's start.
  // Runs `start` under the stop's lock unless a close has begun (then false,
  // `start` not run). The tasks it starts see kRunning. When it returns true
  // the source runs, and WaitDrained waits for `handOvers` calls of
  // TaskDrained; when false, the source stays as it was. A close waits for a
  // `start` in progress, so it sees all of it started or none.
  template <class F>
  bool Start(size_t handOvers, F&& start) {
    std::lock_guard l(mu_);
    if (closing_) return false;
    const Phase was = phase_.load(std::memory_order_relaxed);
    phase_.store(Phase::kRunning, std::memory_order_release);
    if (!start()) {
      phase_.store(was, std::memory_order_release);
      return false;
    }
    pending_ = handOvers;
    return true;
  }

  // --- The close, in this order.
  // True for the first call, which goes on with the steps below; a later one
  // returns false once the first has finished, or at once on a handler
  // thread of this source (the first may be waiting for that very handler).
  [[nodiscard]] bool BeginClose();
  // Whether Start ran the source before the close began.
  bool WasRunning() const { return phase() != Phase::kOpen; }
  // Input has stopped (the source made sure no more can arrive): a running
  // source's tasks drain from now until the deadline, now plus the limit; a
  // source that never ran is abandoned.
  void Drain();
  // Waits for the hand-overs Start named, or until the deadline; false when
  // the deadline came first.
  [[nodiscard]] bool WaitDrained();
  // Nothing more reaches the handler: the tasks end at their next look, and
  // what they still hold is counted, not delivered.
  void Abandon();
  // The source's tasks have ended and its resources are released: waiting
  // closes return.
  void Finish();

  // --- The source's tasks.
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  // Whether the drain has begun (kDraining or kAbandoned).
  bool Stopping() const { return phase() >= Phase::kDraining; }
  // Once Stopping(): until when the drain may run.
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  bool Late() const { return std::chrono::steady_clock::now() >= deadline_; }
  // One task has handed over the last observation it will.
  void TaskDrained();
  // Waits until the drain begins, or for at most `d`; true when it began.
  bool WaitStopFor(std::chrono::milliseconds d);
  void WaitStop();

  // A task that calls the handler marks its thread for its lifetime, so that
  // a close called from the handler knows not to wait for itself.
  class HandlerThread {
   public:
    explicit HandlerThread(const SourceStop& s);
    ~HandlerThread();
    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

   private:
    const SourceStop* prev_;
  };
  // Whether the calling thread runs this source's handler.
  bool OnHandlerThread() const;

 private:
  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;   // BeginClose has returned true once
  bool finished_ = false;  // the first close has finished
  size_t pending_ = 0;     // hand-overs still to come
  // Written under mu_ before phase_ leaves kRunning, read after it has.
  std::chrono::steady_clock::time_point deadline_{};
  std::atomic<Phase> phase_{Phase::kOpen};
};

}  // namespace base
