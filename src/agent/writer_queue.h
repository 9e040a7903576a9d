// The production EventQueue: hands the agent's events to the output writer.
//
// Threads: any, since the writer's enqueue calls are thread-safe.
#pragma once

#include <memory>

#include "agent/event_queue.h"
#include "output/writer.h"

namespace agent {

class WriterQueue final : public EventQueue {
 public:
  explicit WriterQueue(output::Writer& w) : w_(w) {}
  void Enqueue(std::unique_ptr<event::Event> e) override { w_.Enqueue(std::move(e)); }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override { w_.EnqueueAlways(std::move(e)); }
  bool Admit() override { return w_.Admit(); }
  void EnqueueAdmitted(std::unique_ptr<event::Event> e) override {
    w_.EnqueueAdmitted(std::move(e));
  }
  bool TakesText() const override { return true; }
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w) override {
    w_.EnqueueAdmittedObject(w);
  }

 private:
  output::Writer& w_;
};

}  // namespace agent
