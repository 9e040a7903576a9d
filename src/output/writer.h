// The output writer: rate limit, bounded event queue, batching, delivery to a
// sink, spooling of refused batches and their replay.
//
// Producers (conntrack, capture and main threads) call `Enqueue` and
// `EnqueueAlways` at the same time; neither ever waits for the destination.
// One writer thread of the writer's own consumes the queue; delivery, spooling
// and replay all happen on it, one at a time. `Stats` is shared with the agent,
// which reads its counters with plain atomic loads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "event/event.h"
#include "output/sink.h"

namespace output {

struct Options {
  // Most events in one batch; at least 1.
  int64_t BatchSize = 500;
  // Period of the flush timer; the replay timer runs at 3x this period and a
  // replay pass gets 1x as its time budget. Must be positive.
  std::chrono::nanoseconds BatchInterval = std::chrono::seconds(5);
  // Capacity of the event queue; values below 1 become 1000.
  int64_t QueueSize = 50000;
  // Events that Enqueue admits per one-second window; 0 or less: no limit.
  int64_t MaxPerSecond = 0;
  // Spool directory for refused batches; empty: refused batches are dropped.
  std::string SpoolDir;
  // Size limit of the spool directory in bytes (allocated size on disk).
  int64_t SpoolMaxBytes = int64_t{100} * 1048576;
};

// The pipeline's counters. All only grow, except Spooled, which is the number
// of events this process wrote to the spool that are still waiting there.
struct Stats {
  std::atomic<uint64_t> Emitted{0};
  std::atomic<uint64_t> Sent{0};
  std::atomic<uint64_t> Spooled{0};
  std::atomic<uint64_t> DroppedQueue{0};
  std::atomic<uint64_t> DroppedRate{0};
  std::atomic<uint64_t> DroppedSpool{0};
  std::atomic<uint64_t> DeliveryErrors{0};
};

// Time source of the writer. The monotonic reading drives the rate window,
// the timers and the replay budget, so a wall-clock step cannot stall them;
// the wall-clock reading only names spool files. Tests substitute a manual
// clock so that they never sleep through a window.
class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Mono Now() = 0;
  // Unix time in nanoseconds.
  virtual int64_t UnixNanos() = 0;
  // Blocks on `cv` (whose mutex `lk` holds) until notified or until Now()
  // reaches `deadline`. May return early; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         Mono deadline) = 0;
};

// The real clocks (steady_clock and system_clock). Thread-safe.
Clock& SystemClock();

// Told of every failure the writer meets, on the writer thread.
using ErrorFunc = std::function<void(const base::Error&)>;

class Writer {
 public:
  // Builds a stopped writer. A QueueSize below 1 becomes 1000. Fails when
  // BatchSize is below 1 or BatchInterval is not positive, since the writer
  // could not batch or tick with them. `onError` may be empty; `clock` null
  // means SystemClock(). The sink and the clock must outlive the writer.
  [[nodiscard]] static base::Result<std::unique_ptr<Writer>> New(std::shared_ptr<Sink> sink,
                                                                 Options opts, Stats& stats,
                                                                 ErrorFunc onError,
                                                                 Clock* clock = nullptr);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Measures what earlier runs left in the spool and starts the writer
  // thread, with SIGINT, SIGTERM, SIGHUP and SIGPIPE blocked in it. Called
  // once, from the thread that owns the writer.
  void Start();

  // Stops the writer thread after it has delivered (or spooled) everything
  // queued. Returns only after the final deliveries. Safe to call more than
  // once and without Start; the destructor calls it.
  void Stop();

  // For events produced by observation: counts, applies the rate limit, and
  // queues without waiting; a full queue gives up its oldest event. A null
  // pointer is ignored. Thread-safe.
  void Enqueue(std::unique_ptr<event::Event> e);
  void Enqueue(event::Event e) { Enqueue(std::make_unique<event::Event>(std::move(e))); }

  // For the agent's status events: no rate limit; a full queue drops this
  // event instead of a queued one. Thread-safe.
  void EnqueueAlways(std::unique_ptr<event::Event> e);
  void EnqueueAlways(event::Event e) {
    EnqueueAlways(std::make_unique<event::Event>(std::move(e)));
  }

  const Options& options() const { return opts; }

 private:
  using EventPtr = std::unique_ptr<event::Event>;
  using Mono = Clock::Mono;

  Writer(std::shared_ptr<Sink> sink, Options opts, Stats& stats, ErrorFunc onError, Clock& clock);

  bool allow();
  // Puts `e` at the tail; when the queue is full and `dropOldest`, the head is
  // moved into `evicted` first. Returns false when `e` was not queued.
  bool put(EventPtr& e, bool dropOldest, EventPtr& evicted);
  // Moves up to `max` queued events onto the batch; returns how many.
  size_t takeLocked(size_t max);

  void loop();
  void onFlushTick();
  void flush();
  void deliver();

  // Spool directory operations; all run on the writer thread (scanSpool also
  // in Start, before that thread exists).
  void spool(std::string_view body, uint64_t count);
  int64_t scanSpool();
  void replaySpool();
  std::vector<std::string> spoolFiles();
  void removeSpoolFile(const std::string& name, bool dropped);
  [[nodiscard]] base::Status writeSpoolFile(std::string_view body, uint64_t count,
                                            int64_t* allocated);

  Options opts;
  std::shared_ptr<Sink> sink;
  Stats& stats;
  ErrorFunc onError;
  Clock& clock_;

  // The queue: a ring of event pointers guarded by qmu_. `consumerWaiting_`
  // lets producers skip the notify (and its syscall) while the writer thread
  // is busy.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<EventPtr> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool consumerWaiting_ = false;
  bool done_ = false;

  std::mutex rateMu;
  int64_t tokens = 0;
  Mono lastRefill;

  // Writer thread only.
  int64_t spoolUsed = 0;
  bool down = false;
  Mono lastFlush;
  int64_t lastSpoolNanos_ = 0;
  std::vector<EventPtr> batch_;
  std::string body_;

  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::thread thread_;  // last: stops before the state it uses goes away
};

}  // namespace output
