#include "base/source_stop.h"

namespace base {
namespace {

// The source whose handler runs on this thread, if any.
thread_local const SourceStop* tHandlerOf = nullptr;

}  // namespace

SourceStop::HandlerThread::HandlerThread(const SourceStop& s) : prev_(tHandlerOf) {
  tHandlerOf = &s;
}

SourceStop::HandlerThread::~HandlerThread() { tHandlerOf = prev_; }

bool SourceStop::OnHandlerThread() const { return tHandlerOf == this; }

bool SourceStop::BeginClose() {
  std::unique_lock l(mu_);
  if (!closing_) {
    closing_ = true;
    return true;
  }
  if (!OnHandlerThread()) cv_.wait(l, [this] { return finished_; });
  return false;
}

void SourceStop::Drain() {
  {
    std::lock_guard l(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    phase_.store(phase_.load() == Phase::kOpen ? Phase::kAbandoned : Phase::kDraining,
                 std::memory_order_release);
  }
  cv_.notify_all();
}

bool SourceStop::WaitDrained() {
  std::unique_lock l(mu_);
  return cv_.wait_until(l, deadline_, [this] { return pending_ == 0; });
}

void SourceStop::Abandon() {
  {
    std::lock_guard l(mu_);
    phase_.store(Phase::kAbandoned, std::memory_order_release);
  }
  cv_.notify_all();
}

void SourceStop::Finish() {
  {
    std::lock_guard l(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void SourceStop::TaskDrained() {
  {
    std::lock_guard l(mu_);
    if (pending_ > 0) pending_--;
  }
  cv_.notify_all();
}

bool SourceStop::WaitStopFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [this] { return Stopping(); });
}

void SourceStop::WaitStop() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return Stopping(); });
}

}  // namespace base
