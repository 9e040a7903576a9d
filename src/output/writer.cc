#include "output/writer.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/thread.h"

namespace output {
namespace {

// A periodic timer on the injected clock. Like a ticker that drops ticks its
// reader was too busy to take, it fires at most once however late it is read,
// and keeps its phase.
struct Ticker {
  Clock::Mono next;
  std::chrono::nanoseconds period;

  bool Fire(Clock::Mono now) {
    if (now < next) return false;
    const auto late = (now - next) / period;  // whole periods missed
    next += period * (late + 1);
    return true;
  }
};

}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::New(std::shared_ptr<Sink> sink, Options opts,
                                                  Stats& stats, ErrorFunc onError, Clock* clock) {
  if (!sink) return base::Fail("output writer needs a sink");
  if (opts.BatchSize < 1) return base::Fail("output.batch_size must be >= 1");
  // The flush and replay timers need a positive period.
  if (opts.BatchInterval <= std::chrono::nanoseconds::zero()) {
    return base::Fail("output.batch_seconds must be >= 1");
  }
  if (opts.QueueSize < 1) opts.QueueSize = 1000;
  if (!onError) onError = [](const base::Error&) {};
  Clock& c = clock ? *clock : SystemClock();
  return std::unique_ptr<Writer>(
      new Writer(std::move(sink), std::move(opts), stats, std::move(onError), c));
}

Writer::Writer(std::shared_ptr<Sink> sink, Options opts, Stats& stats, ErrorFunc onError,
               Clock& clock)
    : opts_(std::move(opts)),
      sink_(std::move(sink)),
      stats_(stats),
      onError_(std::move(onError)),
      clock_(clock),
      queue_(static_cast<size_t>(opts_.QueueSize)),
      tokens_(opts_.MaxPerSecond),
      lastRefill_(clock_.CoarseNow()),
      spool_(opts_.SpoolDir, opts_.SpoolMaxBytes, stats_, clock_, onError_) {
  events_.reserve(static_cast<size_t>(opts_.BatchSize));
  if (!opts_.BatchIDHost.empty()) {
    ids_.emplace(opts_.BatchIDHost);
    spool_.KeepBatchIDs(opts_.BatchIDHost);
  }
  spool_.SkipWhenEvicting(&inFlight_);
}

Writer::~Writer() { Stop(); }

void Writer::Start() {
  if (started_) return;
  started_ = true;
  spool_.Open();
  spool_.publish();
  lastFlush_ = clock_.Now();
  // The writer thread never takes the stop and reload signals (they belong
  // to the main loop), and a write to a closed standard output or collector
  // connection must fail with EPIPE, so that the batch is spooled, instead of
  // ending the process. The thread inherits the mask it is created with.
  base::ScopedSignalBlock block({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
  if (opts_.MaxInFlight > 1) {
    LaneOptions lo;
    lo.Lanes = opts_.MaxInFlight;
    lo.Attempts = std::max(1, opts_.RetryAttempts);
    lo.Backoff = opts_.RetryBackoff;
    lo.MaxRetryAfter = opts_.MaxRetryAfter;
    lanes_ = std::make_unique<Lanes>(*sink_, lo, stats_, [this] {
      {
        std::lock_guard<std::mutex> lk(qmu_);
        laneWake_ = true;
      }
      qcv_.notify_one();
    });
  }
  thread_ = std::thread([this] { loop(); });
}

void Writer::Stop() {
  // Held to the end, so that a second call, from any thread, returns only
  // once the first has joined the writer thread.
  std::lock_guard<std::mutex> stopLock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  bool abort = false;
  {
    std::unique_lock<std::mutex> lk(qmu_);
    done_ = true;
    drainDeadline_ = clock_.Now() + opts_.DrainTimeout;
    qcv_.notify_one();
    if (thread_.joinable()) {
      while (!exited_ && clock_.Now() < drainDeadline_) {
        clock_.WaitUntil(exitCv_, lk, drainDeadline_);
      }
      abort = !exited_;
    }
  }
  // The drain now spools instead of delivering; only a delivery that is
  // still waiting for the destination can hold the thread up.
  if (abort) sink_->Abort();
  if (thread_.joinable()) thread_.join();
}

Clock::Mono Writer::LastProgress() const {
  const int64_t since = busySince_.load(std::memory_order_relaxed);
  if (since == 0) return clock_.Now();
  return Mono(Mono::duration(since));
}

// A fixed one-second window: the first call a second or more after the
// window opened starts a fresh one with the full allowance.
bool Writer::allow() {
  if (opts_.MaxPerSecond <= 0) return true;
  // Under a flood nearly every event comes while the window's tokens are
  // spent: those are refused here, without the lock.
  const Mono now = clock_.CoarseNow();
  if (now.time_since_epoch().count() < refuseUntil_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lk(rateMu_);
  if (now - lastRefill_ >= std::chrono::seconds(1)) {
    tokens_ = opts_.MaxPerSecond;
    lastRefill_ = now;
  }
  if (tokens_ >= 1) {
    tokens_--;
    return true;
  }
  refuseUntil_.store((lastRefill_ + std::chrono::seconds(1)).time_since_epoch().count(),
                     std::memory_order_release);
  return false;
}

Writer::Put Writer::put(const event::Event* e, const event::json::ObjectWriter* w,
                        bool dropOldest) {
  // Encoded before the lock is taken, so that producers encode side by side
  // and hold the lock only to queue a reference.
  Text t;
  bool encoded = true;
  char error[sizeof encodeError_] = {};
  try {
    t = e != nullptr ? EncodeText(*e) : WriteText(*w);
  } catch (const std::exception& ex) {
    encoded = false;
    std::strncpy(error, ex.what(), sizeof error - 1);
  }
  Put r = Put::kQueued;
  Text evicted;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (queue_.full()) {
      if (dropOldest) {
        // Holding the lock, the freed place cannot be taken by another
        // producer, so the second attempt always succeeds.
        evicted = queue_.Pop();
        r = Put::kEvicted;
      } else {
        r = Put::kFull;
      }
    }
    if (r != Put::kFull) {
      // An event that could not be encoded is queued all the same, as a
      // mark, so that the writer thread counts and reports it in order and
      // leaves it out of the batch it lands in.
      queue_.Push(t);
      if (!encoded) std::memcpy(encodeError_, error, sizeof error);
      stats_.QueueDepth.store(queue_.size(), std::memory_order_relaxed);
      if (consumerWaiting_ && queue_.size() >= wakeAt_) {
        consumerWaiting_ = false;
        wake = true;
      }
    }
  }
  if (r == Put::kFull) ReleaseText(t);
  ReleaseText(evicted);
  if (wake) qcv_.notify_one();
  return r;
}

void Writer::Enqueue(std::unique_ptr<event::Event> e) {
  if (!e) return;
  Enqueue(*e);
}

void Writer::Enqueue(const event::Event& e) {
  if (Admit()) EnqueueAdmitted(e);
}

bool Writer::Admit() {
  stats_.Emitted.fetch_add(1, std::memory_order_relaxed);
  if (allow()) return true;
  stats_.DroppedRate.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Writer::EnqueueAdmitted(std::unique_ptr<event::Event> e) {
  if (!e) return;
  EnqueueAdmitted(*e);
}

void Writer::EnqueueAdmitted(const event::Event& e) {
  if (put(&e, nullptr, /*dropOldest=*/true) == Put::kEvicted) {
    stats_.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
  }
}

void Writer::EnqueueAdmittedObject(const event::json::ObjectWriter& w) {
  if (put(nullptr, &w, /*dropOldest=*/true) == Put::kEvicted) {
    stats_.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
  }
}

void Writer::EnqueueAlways(std::unique_ptr<event::Event> e) {
  if (!e) return;
  EnqueueAlways(*e);
}

void Writer::EnqueueAlways(const event::Event& e) {
  stats_.Emitted.fetch_add(1, std::memory_order_relaxed);
  if (put(&e, nullptr, /*dropOldest=*/false) == Put::kFull) {
    stats_.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
  }
}

size_t Writer::takeLocked(size_t max) {
  const size_t n = std::min(max, queue_.size());
  for (size_t i = 0; i < n; i++) events_.push_back(queue_.Pop());
  stats_.QueueDepth.store(queue_.size(), std::memory_order_relaxed);
  return n;
}

void Writer::loop() {
  const size_t batchSize = static_cast<size_t>(opts_.BatchSize);
  const size_t halfQueue = std::max<size_t>(1, queue_.capacity() / 2);
  // The timers run from Start, not from whenever this thread got going.
  const Mono start = lastFlush_;
  Ticker flushTick{start + opts_.BatchInterval, opts_.BatchInterval};
  Ticker replayTick{start + 3 * opts_.BatchInterval, 3 * opts_.BatchInterval};

  const auto busyFrom = [this](Mono t) {
    busySince_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  };
  for (;;) {
    bool stopping = false;
    busySince_.store(0, std::memory_order_relaxed);
    {
      std::unique_lock<std::mutex> lk(qmu_);
      for (;;) {
        // Taking several events under one lock is the same as taking them
        // one by one in quick succession; never more than the batch has
        // room for.
        (void)takeLocked(batchSize - events_.size());
        if (events_.size() >= batchSize || done_ || laneWake_) break;
        const Mono now = clock_.Now();
        if (now >= flushTick.next || now >= replayTick.next) break;
        // Asleep, the thread wants a producer's wake-up only once the rest
        // of the batch, or half the queue, is waiting: a wake-up costs a
        // system call on both sides, too much for every event of a busy
        // stream, and a partial batch only leaves on the flush tick anyway.
        wakeAt_ = std::min(batchSize - events_.size(), halfQueue);
        consumerWaiting_ = true;
        clock_.WaitUntil(qcv_, lk, std::min(flushTick.next, replayTick.next));
        consumerWaiting_ = false;
      }
      stopping = done_;
      if (stopping) drainUntil_ = drainDeadline_;
      laneWake_ = false;
    }
    busyFrom(clock_.Now());
    if (lanes_) {
      finish(lanes_->Take());
      if (!stopping) replayLanes(false);
    }
    if (events_.size() >= batchSize) flush();

    const Mono now = clock_.Now();
    if (flushTick.Fire(now)) onFlushTick();
    // The spool waits for the next start once stopping.
    if (replayTick.Fire(now) && !stopping) replay();

    if (stopping) break;
  }

  // Final drain: everything still queued leaves in full batches, then one
  // last flush. The spool is left for the next start.
  for (;;) {
    size_t n;
    {
      std::lock_guard<std::mutex> lk(qmu_);
      n = takeLocked(batchSize - events_.size());
    }
    if (n == 0) break;
    if (events_.size() >= batchSize) flush();
  }
  flush();
  if (lanes_) drainLanes();
  busySince_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(qmu_);
    exited_ = true;
  }
  exitCv_.notify_all();
}

// While the destination is down, partial batches wait up to 12 flush periods
// so that a dead collector is not hammered with small batches; the replay
// timer keeps probing it meanwhile.
void Writer::onFlushTick() {
  if (down_ && clock_.Now() - lastFlush_ < 12 * opts_.BatchInterval) return;
  flush();
}

void Writer::flush() {
  lastFlush_ = clock_.Now();
  if (events_.empty()) return;
  deliver();
  recycle();
}

void Writer::recycle() {
  for (const Text& t : events_) ReleaseText(t);
  events_.clear();
}

void Writer::deliver() {
  batch_.Clear();
  // An event that could not be encoded is given up on its own; the rest of
  // its batch goes on.
  uint64_t unencoded = 0;
  std::optional<base::Error> unencodable;
  try {
    for (const Text& t : events_) {
      if (t) {
        batch_.AddEncoded(t.view());
      } else {
        unencoded++;
      }
    }
  } catch (const std::exception& ex) {
    // The batch itself could not be built: none of it can leave.
    batch_.Clear();
    unencoded = events_.size();
    unencodable = base::Error(ex.what());
  }
  if (unencoded > 0) {
    stats_.DroppedQueue.fetch_add(unencoded, std::memory_order_relaxed);
    if (!unencodable) {
      std::lock_guard<std::mutex> lk(qmu_);
      unencodable = base::Error(encodeError_);
    }
    onError_(base::Wrap("marshal batch", *unencodable));
  }
  const uint64_t n = batch_.size();
  if (n == 0) return;

  // While the destination is known to be down only replay probes it, so
  // fresh batches do not each wait out its failure; and once the final drain
  // has run out of time nothing more is offered to it. Without a spool there
  // is no replay to probe with, and every batch is tried.
  if (ids_) batch_.SetID(ids_->Next());
  if (lanes_ && !drainExpired() && !(holding() && spool_.enabled())) {
    submitFresh(n);
    return;
  }
  if ((down_ && spool_.enabled()) || drainExpired() || (holding() && spool_.enabled())) {
    spool_.spool(batch_.body(), n, batch_.id());
    spool_.publish();
    return;
  }

  base::Status st = sink_->DeliverBatch(batch_);
  if (!st) {
    down_ = true;
    stats_.DeliveryErrors.fetch_add(1, std::memory_order_relaxed);
    stats_.DeliveryFailures[static_cast<size_t>(sink_->LastFailureCause())].fetch_add(
        1, std::memory_order_relaxed);
    noteRetryAfter();
    onError_(st.error());
    spool_.spool(batch_.body(), n, batch_.id());
    spool_.publish();
    return;
  }
  down_ = false;
  stats_.LastDeliveryUnixNanos.store(clock_.UnixNanos(), std::memory_order_relaxed);
  const uint64_t dropped = std::min(sink_->LastDropped(), n);
  stats_.Sent.fetch_add(n - dropped, std::memory_order_relaxed);
  if (dropped > 0) stats_.DroppedTooLong.fetch_add(dropped, std::memory_order_relaxed);
}

bool Writer::drainExpired() { return drainUntil_ && clock_.Now() >= *drainUntil_; }

void Writer::noteRetryAfter() {
  const std::chrono::nanoseconds d = std::min(sink_->LastRetryAfter(), opts_.MaxRetryAfter);
  if (d <= std::chrono::nanoseconds::zero()) return;
  holdUntil_ = clock_.Now() + d;
  stats_.RetryAfterPauses.fetch_add(1, std::memory_order_relaxed);
}

bool Writer::holding() {
  if (holdUntil_ && clock_.Now() >= *holdUntil_) holdUntil_.reset();
  return holdUntil_.has_value();
}

void Writer::submitFresh(uint64_t n) {
  // Room in the lanes is not waited for: the writer thread never waits for
  // the destination, and the spool keeps the batch until a lane is free to
  // replay it.
  if (lanes_->full()) {
    spool_.spool(batch_.body(), n, batch_.id());
    spool_.publish();
    return;
  }
  LaneJob job;
  job.batch = batch_;
  job.count = n;
  lanes_->Submit(std::move(job));
}

void Writer::finish(std::vector<LaneJob> jobs) {
  if (jobs.empty()) return;
  // One refusal says little when several requests are in flight: the
  // destination counts as down only once as many in a row have failed.
  const auto outcome = [this](bool ok) {
    laneFailures_ = ok ? 0 : laneFailures_ + 1;
    down_ = laneFailures_ >= opts_.MaxInFlight;
  };
  for (LaneJob& job : jobs) {
    if (!job.spoolName.empty()) {
      inFlight_.erase(job.spoolName);
      spool_.replayed(job.spoolName, job.status, job.permanent);
      if (job.status || !job.permanent) outcome(bool(job.status));
    } else if (job.status) {
      outcome(true);
      stats_.LastDeliveryUnixNanos.store(clock_.UnixNanos(), std::memory_order_relaxed);
      stats_.Sent.fetch_add(job.count, std::memory_order_relaxed);
    } else {
      outcome(false);
      stats_.DeliveryErrors.fetch_add(1, std::memory_order_relaxed);
      onError_(job.status.error());
      spool_.spool(job.batch.body(), job.count, job.batch.id());
    }
    // The lanes have honoured each refusal's Retry-After for its own batch.
    // While other requests are being accepted one answer says nothing about
    // them, and holding everything back on it would leave the lanes idle
    // while the batches pile up in the spool; once the destination counts as
    // down, the pause holds all delivery, as with a single request.
    if (!job.status && down_ && job.retryAfter > std::chrono::nanoseconds::zero()) {
      holdUntil_ = clock_.Now() + job.retryAfter;
      stats_.RetryAfterPauses.fetch_add(1, std::memory_order_relaxed);
    }
  }
  spool_.publish();
}

void Writer::replayLanes(bool tick) {
  if (!spool_.enabled() || holding() || (down_ && !tick)) return;
  // Room for one more fresh batch stays free; while the destination is down
  // a single file probes it.
  const size_t room = kPendingPerLane * static_cast<size_t>(opts_.MaxInFlight) - 1;
  size_t started = 0;
  for (const std::string& name : spool_.replayable()) {
    if (lanes_->busy() >= room || (down_ && started >= 1)) break;
    if (inFlight_.count(name) != 0) continue;
    LaneJob job;
    if (!spool_.readForReplay(name, &job.body, &job.id)) continue;
    job.spoolName = name;
    job.count = countFromName(name);
    inFlight_.insert(name);
    lanes_->Submit(std::move(job));
    started++;
  }
  if (started == 0 && tick && inFlight_.empty() && spool_.replayable().empty()) down_ = false;
  spool_.publish();
}

// The final drain with lanes: what is in flight may retry until the drain
// deadline, then comes back refused and is spooled; Stop aborts a request
// still waiting after it.
void Writer::drainLanes() {
  const auto left = std::max<std::chrono::nanoseconds>(
      std::chrono::nanoseconds::zero(),
      drainUntil_ ? *drainUntil_ - clock_.Now() : std::chrono::nanoseconds::zero());
  lanes_->GiveUpAt(std::chrono::steady_clock::now() + left);
  while (lanes_->busy() > 0) {
    finish(lanes_->Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
}

void Writer::replay() {
  // The destination asked for a pause: replay resumes once it is over.
  if (holding()) return;
  if (lanes_) {
    replayLanes(true);
    return;
  }
  const Spool::Replayed r = spool_.replaySpool(*sink_, clock_.Now() + opts_.BatchInterval);
  spool_.publish();
  switch (r) {
    case Spool::Replayed::kNothing:
      // Nothing waits in the spool to probe the destination with (it could
      // not keep the last batches): the next fresh batch probes instead.
      if (spool_.enabled()) down_ = false;
      break;
    case Spool::Replayed::kAccepted:
      down_ = false;
      break;
    case Spool::Replayed::kRefused:
      down_ = true;
      noteRetryAfter();
      break;
  }
}

}  // namespace output
