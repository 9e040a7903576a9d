// Where the agent's events go: the output writer in production (WriterQueue),
// a recorder in tests.
//
// Threads: both calls are made from the handler threads and the main thread
// at once; implementations are thread-safe and never block.
#pragma once

#include <memory>

#include "event/event.h"

namespace agent {

class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // Observation and summary events: subject to the rate limit.
  virtual void Enqueue(std::unique_ptr<event::Event> e) = 0;
  // Status events: no rate limit; dropped (and counted) when the queue is full.
  virtual void EnqueueAlways(std::unique_ptr<event::Event> e) = 0;
};

}  // namespace agent
