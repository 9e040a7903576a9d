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
      cap_(static_cast<size_t>(opts.QueueSize)),
      cells_(new Cell[cap_]),
      tokens(opts.MaxPerSecond),
      lastRefill(clock_.Now()) {
  batch_.reserve(static_cast<size_t>(opts.BatchSize));
  for (size_t i = 0; i < cap_; i++) cells_[i].seq.store(2 * i, std::memory_order_relaxed);
}

Writer::~Writer() {
  Stop();
  // Events left when the writer never ran, or queued after its last drain.
  event::Event* e = nullptr;
  while (tryPop(e)) delete e;
}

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
    done_.store(true, std::memory_order_release);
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

bool Writer::tryPush(event::Event* e) {
  uint64_t pos = enqPos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[pos % cap_];
    const uint64_t seq = c.seq.load(std::memory_order_acquire);
    const int64_t dif = static_cast<int64_t>(seq - 2 * pos);
    if (dif == 0) {
      if (enqPos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        c.ev = e;
        // Sequentially consistent, paired with the load in wakeConsumer.
        c.seq.store(2 * pos + 1, std::memory_order_seq_cst);
        return true;
      }
    } else if (dif < 0) {
      return false;  // the place still holds last lap's event: full
    } else {
      pos = enqPos_.load(std::memory_order_relaxed);
    }
  }
}

bool Writer::tryPop(event::Event*& out) {
  uint64_t pos = deqPos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& c = cells_[pos % cap_];
    const uint64_t seq = c.seq.load(std::memory_order_acquire);
    const int64_t dif = static_cast<int64_t>(seq - (2 * pos + 1));
    if (dif == 0) {
      if (deqPos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        out = c.ev;
        c.ev = nullptr;
        c.seq.store(2 * (pos + cap_), std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      // Empty, or the oldest place is claimed but not yet published.
      return false;
    } else {
      pos = deqPos_.load(std::memory_order_relaxed);
    }
  }
}

bool Writer::headReady() const {
  const uint64_t pos = deqPos_.load(std::memory_order_seq_cst);
  return cells_[pos % cap_].seq.load(std::memory_order_seq_cst) == 2 * pos + 1;
}

void Writer::wakeConsumer() {
  if (!consumerWaiting_.load(std::memory_order_seq_cst)) return;
  if (!consumerWaiting_.exchange(false, std::memory_order_seq_cst)) return;
  // The writer thread holds qmu_ from announcing itself until it is inside
  // the wait, so taking it here makes the notify land.
  { std::lock_guard<std::mutex> lk(qmu_); }
  qcv_.notify_one();
}

void Writer::Enqueue(std::unique_ptr<event::Event> e) {
  if (!e) return;
  stats.Emitted.fetch_add(1, std::memory_order_relaxed);
  if (!allow()) {
    stats.DroppedRate.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  event::Event* raw = e.release();
  if (tryPush(raw)) {
    wakeConsumer();
    return;
  }
  // Full: give up the oldest event for this one. The writer thread or
  // another producer may have taken it meanwhile; then nothing is dropped.
  event::Event* oldest = nullptr;
  if (tryPop(oldest)) {
    delete oldest;
    stats.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
  }
  if (tryPush(raw)) {
    wakeConsumer();
    return;
  }
  // Another producer filled the place first.
  delete raw;
  stats.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
}

void Writer::EnqueueAlways(std::unique_ptr<event::Event> e) {
  if (!e) return;
  stats.Emitted.fetch_add(1, std::memory_order_relaxed);
  event::Event* raw = e.release();
  if (tryPush(raw)) {
    wakeConsumer();
    return;
  }
  delete raw;
  stats.DroppedQueue.fetch_add(1, std::memory_order_relaxed);
}

size_t Writer::take(size_t max) {
  size_t n = 0;
  event::Event* e = nullptr;
  while (n < max && tryPop(e)) {
    batch_.emplace_back(e);
    n++;
  }
  return n;
}

void Writer::loop() {
  const size_t batchSize = static_cast<size_t>(opts.BatchSize);
  // The timers run from Start, not from whenever this thread got going.
  const Mono start = lastFlush;
  Ticker flushTick{start + opts.BatchInterval, opts.BatchInterval};
  Ticker replayTick{start + 3 * opts.BatchInterval, 3 * opts.BatchInterval};

  for (;;) {
    // Read before taking: events queued before Stop are then taken either
    // here or by the final drain.
    const bool stopping = done_.load(std::memory_order_acquire);
    // Never more than the batch has room for; a full batch leaves at once.
    (void)take(batchSize - batch_.size());
    if (batch_.size() >= batchSize) flush();

    const Mono now = clock_.Now();
    if (flushTick.Fire(now)) onFlushTick();
    if (replayTick.Fire(now)) replaySpool();

    if (stopping) break;

    // Sleep only with nothing queued and no timer due.
    std::unique_lock<std::mutex> lk(qmu_);
    for (;;) {
      if (done_.load(std::memory_order_acquire)) break;
      const Mono t = clock_.Now();
      if (t >= flushTick.next || t >= replayTick.next) break;
      consumerWaiting_.store(true, std::memory_order_seq_cst);
      if (headReady()) {
        consumerWaiting_.store(false, std::memory_order_relaxed);
        break;
      }
      clock_.WaitUntil(qcv_, lk, std::min(flushTick.next, replayTick.next));
      consumerWaiting_.store(false, std::memory_order_relaxed);
      if (headReady()) break;
    }
  }

  // Final drain: everything still queued leaves in full batches, then one
  // last flush. The spool is left for the next start.
  while (take(batchSize - batch_.size()) > 0) {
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
