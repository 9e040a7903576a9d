// The output writer: rate limit, bounded event queue, batching, delivery to a
// sink, and the hand-over of refused batches to the spool and of the spool's
// files back to the sink (spool.h keeps them).
//
// Producers (conntrack, capture and main threads) call `Enqueue` and
// `EnqueueAlways` at the same time; neither ever waits for the destination.
// Each producer encodes its own event's JSON object before it takes the
// queue's lock (text_queue.h), so that the queue holds references to texts in
// reused chunks, the event is freed on the thread that made it, and the
// writer thread only frames what it takes. One writer thread of the writer's own consumes the queue;
// delivery, spooling and replay all happen on it, one at a time. `Stats` is
// shared with the agent, which reads its counters with plain atomic loads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "event/event.h"
#include "event/json_write.h"
#include "output/batch.h"
#include "output/batch_id.h"
#include "output/clock.h"
#include "output/lanes.h"
#include "output/report.h"
#include "output/sink.h"
#include "output/spool.h"
#include "output/text_queue.h"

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
  // Spool directory for refused batches. Empty: no spool at all, as a dry
  // run needs: refused batches are dropped (DroppedSpool), nothing is
  // replayed, and no directory is read, written or created.
  std::string SpoolDir;
  // Size limit of the spool directory in bytes (allocated size on disk).
  int64_t SpoolMaxBytes = int64_t{100} * 1048576;
  // Longest the final drain at Stop keeps offering batches to the sink; what
  // is still undelivered then is spooled, and a delivery still waiting is
  // aborted. Well inside the service manager's stop timeout (90 s), so a
  // stalled collector cannot cost the queued events.
  std::chrono::nanoseconds DrainTimeout = std::chrono::seconds(30);
  // Give every batch an id (batch_id.h) made from this host name, kept in
  // its spool file and sent with every attempt. Empty: no ids.
  std::string BatchIDHost;
  // Longest a destination's Retry-After may hold deliveries back.
  std::chrono::nanoseconds MaxRetryAfter = std::chrono::minutes(5);
  // Batches in flight at once (the sink must take calls from several
  // threads). 1 is one delivery at a time on the writer thread. Above 1,
  // lanes (lanes.h) deliver side by side: a transient refusal retries that
  // batch (RetryAttempts in all, after RetryBackoff, doubling, jittered)
  // while the others go on; a batch that finds the lanes full (lanes.h), or
  // runs out of attempts, is spooled; and while the destination accepts,
  // the lanes' spare room (all but one batch's) replays the spool. A
  // Retry-After delays only its own batch's next attempt until the
  // destination counts as down (as many refusals in a row as lanes); then it
  // holds all delivery back, as with one request. A spool file out for
  // replay is never evicted for room. Order across batches is then not kept.
  int MaxInFlight = 1;
  int RetryAttempts = 4;
  std::chrono::nanoseconds RetryBackoff = std::chrono::seconds(1);
};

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

  // Stops the writer thread after it has delivered or spooled everything
  // queued: deliveries until DrainTimeout has passed, then the spool (and an
  // abort of the sink, should a delivery still be waiting). Returns once the
  // thread has ended. Safe to call more than once and without Start; the
  // destructor calls it.
  void Stop();

  // When the writer thread last made progress, for a watchdog: the current
  // time while it waits for work (and before Start and after Stop),
  // otherwise the moment it took up its current round of work, which is at
  // most one batch (its delivery and spooling), one timer tick (a replay
  // pass runs up to BatchInterval plus its last delivery) or the final
  // drain. A value older than a generous bound above those means the thread
  // is stuck, as in a delivery to a collector that never answers when the
  // sink has no time limit. Thread-safe.
  Clock::Mono LastProgress() const;

  // For events produced by observation: counts, applies the rate limit, and
  // queues without waiting; a full queue gives up its oldest event. A null
  // pointer is ignored. The event is encoded and, when handed over by
  // pointer, freed on the calling thread; one passed by reference stays the
  // caller's, to be cleared and reused. Thread-safe.
  void Enqueue(std::unique_ptr<event::Event> e);
  void Enqueue(const event::Event& e);

  // Enqueue in two halves, for a producer that builds its event only when
  // the rate limit lets it through: Admit counts one event as emitted and
  // takes its place in the second's budget; false means it was counted as
  // dropped by the rate limit and is not to be built. An admitted event then
  // goes to EnqueueAdmitted, which queues it as Enqueue does (a null pointer
  // is ignored). Together they count exactly what one Enqueue counts.
  // Thread-safe.
  bool Admit();
  void EnqueueAdmitted(std::unique_ptr<event::Event> e);
  void EnqueueAdmitted(const event::Event& e);
  // An admitted event whose JSON object its producer's writer writes
  // (event/json_write.h), straight into the queue's storage; queued as
  // EnqueueAdmitted queues an encoded one. Thread-safe.
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w);

  // For the agent's status events: no rate limit; a full queue drops this
  // event instead of a queued one. Thread-safe.
  void EnqueueAlways(std::unique_ptr<event::Event> e);
  void EnqueueAlways(const event::Event& e);

 private:
  using Mono = Clock::Mono;

  Writer(std::shared_ptr<Sink> sink, Options opts, Stats& stats, ErrorFunc onError, Clock& clock);

  bool allow();
  enum class Put { kQueued, kEvicted, kFull };
  // Encodes `e` (or, when null, has `w` write its object) and puts its text
  // at the tail; when the queue is full and `dropOldest`, the head is given
  // up first (kEvicted), otherwise nothing is queued (kFull).
  Put put(const event::Event* e, const event::json::ObjectWriter* w, bool dropOldest);
  // Moves up to `max` queued texts onto the batch; returns how many.
  size_t takeLocked(size_t max);
  // Releases the batch's texts and empties the batch.
  void recycle();

  void loop();
  void onFlushTick();
  void flush();
  void deliver();
  // One replay pass; its last delivery decides down_.
  void replay();
  // With lanes: hands the batch to a free lane (or spools it), takes back
  // what the lanes finished, and fills idle lanes with spool files (one
  // probe only while the destination is down, and only on a tick).
  void submitFresh(uint64_t n);
  void finish(std::vector<LaneJob> jobs);
  void replayLanes(bool tick);
  void drainLanes();
  // After a refused delivery: starts the pause the destination asked for.
  void noteRetryAfter();
  bool holding();
  // True once the final drain has used up its time.
  bool drainExpired();

  Options opts_;
  std::shared_ptr<Sink> sink_;
  Stats& stats_;
  ErrorFunc onError_;
  Clock& clock_;

  // The queue of encoded events, guarded by qmu_; an event that could not
  // be encoded is queued as a Text without a chunk, and encodeError_ keeps
  // why. `consumerWaiting_` lets producers skip the notify (and its syscall) while
  // the writer thread is busy, and while it sleeps until `wakeAt_` events are
  // queued.
  std::mutex qmu_;
  std::condition_variable qcv_;
  TextQueue queue_;
  char encodeError_[128] = {};
  size_t wakeAt_ = 1;
  bool consumerWaiting_ = false;
  bool done_ = false;
  bool laneWake_ = false;  // a lane has finished a job
  // Set by Stop with done_: when the final drain stops offering batches to
  // the sink. The thread announces its end through exited_ and exitCv_.
  Mono drainDeadline_;
  bool exited_ = false;
  std::condition_variable exitCv_;

  std::mutex rateMu_;
  int64_t tokens_ = 0;
  Mono lastRefill_;
  // While the window's tokens are spent: its end (CoarseNow's count), so
  // that the events refused until then take neither the lock nor a token.
  std::atomic<int64_t> refuseUntil_{0};

  // Writer thread only (Start sets spool_'s size and lastFlush_ before the
  // thread exists).
  Spool spool_;
  std::optional<BatchIDs> ids_;
  bool down_ = false;
  // Set from a refusal that asked for a pause (Retry-After; with lanes only
  // while down_): until then neither fresh batches nor replay are offered to
  // the destination.
  std::optional<Mono> holdUntil_;
  // With MaxInFlight above 1 (from Start); the spool files in its lanes.
  std::unique_ptr<Lanes> lanes_;
  std::set<std::string> inFlight_;
  int laneFailures_ = 0;  // lane results refused in a row
  Mono lastFlush_;
  std::optional<Mono> drainUntil_;  // the thread's copy of drainDeadline_
  // The batch being gathered: texts taken from queue_, released after
  // delivery.
  std::vector<Text> events_;
  Batch batch_;

  // Monotonic nanoseconds at which the thread took up its current round of
  // work; 0 while it waits.
  std::atomic<int64_t> busySince_{0};

  bool started_ = false;
  std::mutex stopMu_;  // serialises Stop
  bool stopped_ = false;
  std::thread thread_;  // last: stops before the state it uses goes away
};

}  // namespace output
