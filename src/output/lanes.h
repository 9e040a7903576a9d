// Several deliveries in flight at once, for a writer whose sink takes them:
// each lane sends one request at a time; a batch refused for now waits out
// its jittered backoff (or the pause the destination asked for) without
// holding a lane, and is then sent again by whichever lane is free.
//
// The writer thread submits jobs and takes the finished ones; the lanes'
// own threads only deliver, sleep and count failed attempts. The sink must
// allow calls from several threads at once. Jobs finish in any order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "output/batch.h"
#include "output/report.h"
#include "output/sink.h"

namespace output {

struct LaneJob {
  // A fresh batch (spoolName empty) or the content of a spool file (body).
  Batch batch;
  std::string spoolName;
  std::string body;
  std::string id;  // the batch id of a spooled body
  uint64_t count = 0;
  // Filled in by the lane: the last attempt's result and what it met.
  base::Status status;
  FailureCause cause = FailureCause::kOther;
  bool permanent = false;
  std::chrono::nanoseconds retryAfter{};
  // The lanes' bookkeeping: attempts made, the next wait, when it is due.
  int attempts = 0;
  std::chrono::nanoseconds backoff{};
  std::chrono::steady_clock::time_point due;
};

struct LaneOptions {
  int Lanes = 2;
  // Attempts of one job before it is handed back refused (at least 1).
  int Attempts = 4;
  // First wait between attempts; each next one doubles, up to MaxBackoff,
  // and every wait is drawn between half and one and a half times that.
  std::chrono::nanoseconds Backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(30);
  // Longest a Retry-After is honoured.
  std::chrono::nanoseconds MaxRetryAfter = std::chrono::minutes(5);
};

// Jobs a lane may have pending (in flight or waiting out a backoff): enough
// that batches waiting to be retried do not crowd out fresh ones at a high
// failure rate, few enough that they cost a few megabytes at most.
inline constexpr size_t kPendingPerLane = 8;

class Lanes {
 public:
  // Starts the lanes' threads. `wake` is called (from a lane thread) when a
  // job has finished; `stats` counts each failed attempt by cause and each
  // retry in DeliveryRetries.
  Lanes(Sink& sink, LaneOptions opts, Stats& stats, std::function<void()> wake);
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Jobs submitted and not yet taken back, in flight or waiting to be sent
  // again; full() at kPendingPerLane per lane, which bounds the batches held
  // in memory. Writer thread.
  size_t busy() const { return busy_; }
  bool full() const { return busy_ >= kPendingPerLane * static_cast<size_t>(opts_.Lanes); }
  // Hands a job to the next free lane; only when !full(). Writer thread.
  void Submit(LaneJob job);
  // Waits until a job has finished or `until` has passed, then returns the
  // finished jobs (possibly none). Writer thread.
  std::vector<LaneJob> Wait(std::chrono::steady_clock::time_point until);
  // The finished jobs, without waiting. Writer thread.
  std::vector<LaneJob> Take();
  // From now on no job is attempted again after a refusal, and no wait
  // lasts past `when`. Any thread.
  void GiveUpAt(std::chrono::steady_clock::time_point when);

 private:
  void run();

  Sink& sink_;
  const LaneOptions opts_;
  Stats& stats_;
  const std::function<void()> wake_;
  size_t busy_ = 0;  // writer thread only

  std::mutex mu_;
  std::condition_variable cv_;      // jobs for the lanes, and GiveUpAt
  std::condition_variable doneCv_;  // finished jobs for the writer
  std::deque<LaneJob> todo_;
  std::vector<LaneJob> waiting_;  // refused for now, by due time (a heap)
  std::vector<LaneJob> done_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point giveUp_ = std::chrono::steady_clock::time_point::max();
  std::vector<std::thread> threads_;  // last: they stop before the state they use
};

}  // namespace output
