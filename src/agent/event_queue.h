// Where the agent's events go: the output writer in production (WriterQueue),
// a recorder in tests.
//
// Threads: both calls are made from the handler threads and the main thread
// at once; implementations are thread-safe and never block.
#pragma once

#include <memory>
#include <utility>

#include "event/event.h"
#include "event/json_write.h"

namespace agent {

class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // Observation and summary events: subject to the rate limit.
  virtual void Enqueue(std::unique_ptr<event::Event> e) = 0;
  // Status events: no rate limit; dropped (and counted) when the queue is full.
  virtual void EnqueueAlways(std::unique_ptr<event::Event> e) = 0;

  // Enqueue in two halves, so that an event the rate limit would throw away
  // is never built: Admit counts the coming event and answers whether the
  // current second's budget takes it (false: it was counted as dropped, do
  // not build it); an admitted event goes to EnqueueAdmitted. A queue
  // without a rate limit admits everything.
  virtual bool Admit() { return true; }
  virtual void EnqueueAdmitted(std::unique_ptr<event::Event> e) { Enqueue(std::move(e)); }

  // Whether EnqueueAdmittedObject may be used: a queue that only passes
  // texts on takes an admitted event as a writer of its JSON object, which a
  // hot path writes straight from its data without building the Event. A
  // queue that keeps events (a recorder) says no, and gets them through
  // EnqueueAdmitted.
  virtual bool TakesText() const { return false; }
  // An admitted event as the writer of its JSON object, used during the
  // call only; only when TakesText().
  virtual void EnqueueAdmittedObject(const event::json::ObjectWriter& /*w*/) {}
};

}  // namespace agent
