// Starting worker threads that leave the stop and reload signals to the main
// thread.
//
// A thread inherits the signal mask it is created with, so a worker spawned
// inside a ScopedSignalBlock never takes SIGINT, SIGTERM or SIGHUP: they stay
// pending for the main thread, which alone decides when they stop being fatal.
// A block changes only the calling thread's mask.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <thread>
#include <utility>

namespace base {

// Blocks signals in the calling thread for its lifetime and restores the
// previous mask afterwards. By default the stop and reload signals (SIGINT,
// SIGTERM, SIGHUP); the list form blocks exactly the signals given.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  explicit ScopedSignalBlock(std::initializer_list<int> signals);
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t old_;
};

// A thread running f(args...) with the stop and reload signals blocked; the
// caller's own mask is unchanged when this returns.
template <class F, class... Args>
std::jthread StartWorker(F&& f, Args&&... args) {
  ScopedSignalBlock block;
  return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace base
