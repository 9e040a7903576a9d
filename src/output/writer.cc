#include "output/writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace output {
namespace {

class RealClock final : public Clock {
 public:
  Mono Now() override { return std::chrono::steady_clock::now(); }
  int64_t UnixNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 Mono deadline) override {
    cv.wait_until(lk, deadline);
  }
};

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

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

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

Writer::Writer(std::shared_ptr<Sink> s, Options o, Stats& st, ErrorFunc cb, Clock& clock)
    : opts(std::move(o)),
      sink(std::move(s)),
      stats(st),
      onError(std::move(cb)),
      clock_(clock),
      ring_(static_cast<size_t>(opts.QueueSize)),
      tokens(opts.MaxPerSecond),
      lastRefill(clock_.Now()) {
  batch_.reserve(static_cast<size_t>(opts.BatchSize));
}

Writer::~Writer() { Stop(); }

void Writer::Start() {
  if (started_) return;
  started_ = true;
  spoolUsed = scanSpool();
  lastFlush = clock_.Now();
  // The writer thread never takes the stop and reload signals (they belong
  // to the main loop), and a write to a closed standard output or collector
  // connection must fail with EPIPE, so that the batch is spooled, instead of
  // ending the process. The thread inherits the mask it is created with.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  thread_ = std::thread([this] { loop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Writer::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    done_ = true;
  }
  qcv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// A fixed one-second window: the first call a second or more after the
// window opened starts a fresh one with the full allowance.
bool Writer::allow() {
  if (opts.MaxPerSecond <= 0) return true;
  std::lock_guard<std::mutex> lk(rateMu);
  const Mono now = clock_.Now();
  if (now - lastRefill >= std::chrono::seconds(1)) {
    tokens = opts.MaxPerSecond;
    lastRefill = now;
  }
  if (tokens >= 1) {
    tokens--;
    return true;
  }
  return false;
}

bool Writer::put(EventPtr& e, bool dropOldest, EventPtr& evicted) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    const size_t cap = ring_.size();
    if (count_ == cap) {
      if (!dropOldest) return false;
      // Holding the lock, the freed place cannot be taken by another
      // producer, so the second attempt always succeeds.
      evicted = std::move(ring_[head_]);
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
      count_--;
    }
    size_t tail = head_ + count_;
    if (tail >= cap) tail -= cap;
    ring_[tail] = std::move(e);
    count_++;
    wake = std::exchange(consumerWaiting_, false);
  }
  if (wake) qcv_.notify_one();
  return true;
}

void Writer::Enqueue(std::unique_ptr<event::Event> e) {
  if (!e) return;
  stats.Emitted.fetch_add(1, std::memory_order_relaxed);
  if (!allow()) {
    stats.DroppedRate.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  EventPtr evicted;
  (void)put(e, /*dropOldest=*/true, evicted);
  // Destroyed here, outside the queue lock.
  if (evicted) stats.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
}

void Writer::EnqueueAlways(std::unique_ptr<event::Event> e) {
  if (!e) return;
  stats.Emitted.fetch_add(1, std::memory_order_relaxed);
  EventPtr unused;
  if (!put(e, /*dropOldest=*/false, unused)) {
    stats.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
  }
}

size_t Writer::takeLocked(size_t max) {
  const size_t cap = ring_.size();
  const size_t n = std::min(max, count_);
  for (size_t i = 0; i < n; i++) {
    batch_.push_back(std::move(ring_[head_]));
    head_ = head_ + 1 == cap ? 0 : head_ + 1;
  }
  count_ -= n;
  return n;
}

void Writer::loop() {
  const size_t batchSize = static_cast<size_t>(opts.BatchSize);
  // The timers run from Start, not from whenever this thread got going.
  const Mono start = lastFlush;
  Ticker flushTick{start + opts.BatchInterval, opts.BatchInterval};
  Ticker replayTick{start + 3 * opts.BatchInterval, 3 * opts.BatchInterval};

  for (;;) {
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lk(qmu_);
      for (;;) {
        if (count_ > 0 || done_) break;
        const Mono now = clock_.Now();
        if (now >= flushTick.next || now >= replayTick.next) break;
        consumerWaiting_ = true;
        clock_.WaitUntil(qcv_, lk, std::min(flushTick.next, replayTick.next));
        consumerWaiting_ = false;
      }
      // Taking several events under one lock is the same as taking them one
      // by one in quick succession; never more than the batch has room for.
      (void)takeLocked(batchSize - batch_.size());
      stopping = done_;
    }
    if (batch_.size() >= batchSize) flush();

    const Mono now = clock_.Now();
    if (flushTick.Fire(now)) onFlushTick();
    if (replayTick.Fire(now)) replaySpool();

    if (stopping) break;
  }

  // Final drain: everything still queued leaves in full batches, then one
  // last flush. The spool is left for the next start.
  for (;;) {
    size_t n;
    {
      std::lock_guard<std::mutex> lk(qmu_);
      n = takeLocked(batchSize - batch_.size());
    }
    if (n == 0) break;
    if (batch_.size() >= batchSize) flush();
  }
  flush();
}

// While the destination is down, partial batches wait up to 12 flush periods
// so that a dead collector is not hammered with small batches; the replay
// timer keeps probing it meanwhile.
void Writer::onFlushTick() {
  if (down && clock_.Now() - lastFlush < 12 * opts.BatchInterval) return;
  flush();
}

void Writer::flush() {
  lastFlush = clock_.Now();
  if (batch_.empty()) return;
  deliver();
  // Destroy the events before the next batch; the vector keeps its capacity.
  batch_.clear();
}

void Writer::deliver() {
  const uint64_t n = batch_.size();
  body_.clear();
  try {
    body_.push_back('[');
    for (size_t i = 0; i < batch_.size(); i++) {
      if (i > 0) body_.push_back(',');
      event::AppendJSON(body_, *batch_[i]);
    }
    body_.push_back(']');
  } catch (const std::exception& ex) {
    stats.DroppedQueue.fetch_add(n, std::memory_order_relaxed);
    onError(base::Wrap("marshal batch", base::Error(ex.what())));
    return;
  }

  base::Status st = sink->Deliver(body_);
  if (!st) {
    down = true;
    stats.DeliveryErrors.fetch_add(1, std::memory_order_relaxed);
    onError(st.error());
    spool(body_, n);
    return;
  }
  down = false;
  stats.Sent.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace output
