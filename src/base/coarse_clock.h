// The coarse monotonic clock: a reading that lags the precise one by up to
// one scheduler tick and costs no fenced counter read.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <ctime>

namespace base {

// Time since the monotonic clock's epoch (boot), the same epoch as
// std::chrono::steady_clock on Linux. Tables with expiries of seconds and
// holds of a quarter second read this: the precise reading's counter read
// waits for every load in flight before it, which a capture thread would pay
// on every message it handles.
inline std::chrono::nanoseconds CoarseNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How far CoarseNow may lag the precise monotonic clock: a timer armed on
// the precise clock for a coarse deadline fires this much later, so that
// the coarse reading has passed the deadline when it does.
inline std::chrono::nanoseconds CoarseResolution() {
  timespec ts;
  if (::clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::milliseconds(10);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace base
