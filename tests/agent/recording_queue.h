// The event queue the agent's tests hand their handlers instead of the
// writer's: it keeps every event it is given, status events apart, and can
// play a rate budget or a queue that takes texts. Thread-safe, like the real
// one; set the plain fields before the handlers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/event_queue.h"
#include "event/event.h"
#include "event/json_write.h"

namespace agent::testing {

class RecordingQueue : public EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(*e);
    grew_.notify_all();
  }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override {
    std::lock_guard<std::mutex> lk(mu_);
    always_.push_back(*e);
  }
  // A rate budget: `budget` admissions, then refusals (counted); unlimited
  // while negative.
  bool Admit() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (budget == 0) {
      refused++;
      return false;
    }
    if (budget > 0) budget--;
    return true;
  }
  void EnqueueAdmitted(std::unique_ptr<event::Event> e) override {
    std::lock_guard<std::mutex> lk(mu_);
    admitted++;
    events_.push_back(*e);
    grew_.notify_all();
  }
  // With `text` set, the queue takes admitted events as their JSON objects,
  // as the writer's does.
  bool TakesText() const override { return text; }
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w) override {
    std::string object(w.Bound(), '\0');
    object.resize(static_cast<size_t>(w.Write(object.data()) - object.data()));
    std::lock_guard<std::mutex> lk(mu_);
    admitted++;
    texts_.push_back(std::move(object));
  }

  bool text = false;
  int budget = -1;
  int refused = 0;
  int admitted = 0;

  // Observation and summary events, in the order queued.
  std::vector<event::Event> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  // The same, handed over and forgotten.
  std::vector<event::Event> take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(events_, {});
  }
  // Waits until `n` observation and summary events were queued (by any
  // thread); false if `limit` passed first.
  bool waitFor(size_t n, std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return grew_.wait_for(lk, limit, [&] { return events_.size() >= n; });
  }
  // Status events (EnqueueAlways).
  std::vector<event::Event> always() {
    std::lock_guard<std::mutex> lk(mu_);
    return always_;
  }
  // Objects taken as texts.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
    always_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable grew_;
  std::vector<std::string> texts_;
  std::vector<event::Event> events_;
  std::vector<event::Event> always_;
};

}  // namespace agent::testing
