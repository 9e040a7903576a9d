// The building blocks of the main loop: signal queues, periodic timers, and a
// poller that waits on all of them at once and picks one ready source at
// random.
//
// Everything here is owned and used by the main thread only.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace agent {

// A queue of signals read through a signalfd. The signals are blocked in the
// calling thread (the main thread) for good, so that they stay pending for
// the descriptor instead of taking their default action. Standard signals do
// not queue in the kernel: one pending signal per number, and Take drains
// whatever is pending, so a burst counts as one.
class SignalQueue {
 public:
  [[nodiscard]] static base::Result<SignalQueue> Open(std::initializer_list<int> signals);

  int fd() const { return fd_.get(); }
  // Consumes every pending signal of the queue; returns the first number, or
  // 0 when none was pending.
  int Take();

 private:
  base::UniqueFd fd_;
};

// The main loop's two signal queues.
struct SignalRouting {
  SignalQueue stop;    // SIGINT, SIGTERM
  SignalQueue reload;  // SIGHUP
};

// Routes SIGINT and SIGTERM to the stop queue and SIGHUP to the reload queue,
// and only then calls `ready` (the readiness notification). A service manager
// may send a reload the moment it learns the agent is ready; by then SIGHUP
// is only queued for the loop and can no longer end the process the default
// way. `ready` is not called when routing fails.
[[nodiscard]] base::Result<SignalRouting> RouteSignalsThenReady(const std::function<void()>& ready);

// A periodic monotonic timer on a timerfd. A tick that the loop did not take
// in time is merged with the next: Take consumes all expirations at once, so
// a busy loop gets one tick, not a burst.
// Destruction stops it: the descriptor closes and leaves every poller it was
// added to.
class PeriodicTimer {
 public:
  // `period` must be positive.
  [[nodiscard]] static base::Result<PeriodicTimer> Start(std::chrono::nanoseconds period);

  int fd() const { return fd_.get(); }
  // Consumes the pending expirations; returns whether there was at least one.
  bool Take();
  // Starts over with a new positive period: the next expiration is one
  // period from now.
  [[nodiscard]] base::Status Restart(std::chrono::nanoseconds period);
  std::chrono::nanoseconds period() const { return period_; }

 private:
  base::UniqueFd fd_;
  std::chrono::nanoseconds period_{0};
};

// A wake-up for the main loop from any thread, on an eventfd: Wake marks it
// ready, Take consumes every wake-up since the last Take (a burst counts as
// one, like the timers' ticks). Wake is safe from any thread and never
// blocks, so a capture or conntrack thread may call it under load.
class Wakeup {
 public:
  [[nodiscard]] static base::Result<Wakeup> Create();

  int fd() const { return fd_.get(); }
  void Wake();
  // Returns whether there was at least one wake-up.
  bool Take();

 private:
  base::UniqueFd fd_;
};

// epoll over a small set of descriptors, each tagged with the caller's id.
class Poller {
 public:
  [[nodiscard]] static base::Result<Poller> Create();

  [[nodiscard]] base::Status Add(int fd, int id);
  // Waits (at most `timeout_ms`, -1 for ever) until at least one descriptor
  // is readable and returns the id of one of the ready ones, chosen at random
  // so that no source can starve the others; -1 when the wait timed out or
  // was interrupted.
  int Wait(int timeout_ms = -1);

 private:
  base::UniqueFd ep_;
  std::vector<int> ids_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace agent
