// Several batches in flight (Options::MaxInFlight above 1): transient
// refusals retried per batch while the others go on, a slow delivery that
// holds no other back, batches spooled when their attempts run out and
// replayed by idle lanes once the destination accepts; the accounting
// balances throughout.
#include <filesystem>
#include <map>
#include <set>
#include <source_location>

#include <gtest/gtest.h>

#include "output/fakes.h"

namespace output {
namespace {

namespace fs = std::filesystem;
using namespace output::testing;

// Takes deliveries from several threads; refuses an attempt while `script`
// says so, by body: the number of attempts of each body to refuse.
class ScriptedSink final : public Sink {
 public:
  std::atomic<int> refuseFirst{0};  // attempts of each body refused first
  std::atomic<bool> down{false};    // refuse everything
  std::atomic<bool> hold{false};    // bodies with "\"message_text\":\"0\"" wait while set
  std::atomic<int> inFlight{0}, maxInFlight{0};
  // Set before the writer starts: bodies refused on every attempt.
  std::function<bool(std::string_view body)> refuseIf;
  // The Retry-After every refusal carries.
  std::atomic<int64_t> retryAfterNanos{0};

  base::Status Deliver(std::string_view body) override { return take(body, ""); }
  base::Status DeliverWithID(std::string_view body, std::string_view id) override {
    return take(body, id);
  }
  base::Status DeliverBatch(const Batch& b) override { return take(b.body(), b.id()); }
  FailureCause LastFailureCause() const override { return FailureCause::kHTTP5xx; }
  std::chrono::nanoseconds LastRetryAfter() const override {
    return lastRefused ? std::chrono::nanoseconds(retryAfterNanos.load())
                       : std::chrono::nanoseconds::zero();
  }
  std::string Describe() const override { return "scripted"; }

  std::map<std::string, int> accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
  }
  int attempts(const std::string& body) {
    std::lock_guard<std::mutex> lk(mu_);
    return attempts_[body];
  }

 private:
  base::Status take(std::string_view body, std::string_view) {
    const int now = ++inFlight;
    for (int m = maxInFlight.load(); now > m && !maxInFlight.compare_exchange_weak(m, now);) {
    }
    if (body.find("\"message_text\":\"0\"") != std::string_view::npos) {
      while (hold.load()) std::this_thread::sleep_for(1ms);
    }
    base::Status st;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const int n = ++attempts_[std::string(body)];
      if (down.load() || n <= refuseFirst.load() || (refuseIf && refuseIf(body))) {
        st = base::Fail("deliver to scripted: status 503");
      } else {
        accepted_[std::string(body)]++;
      }
    }
    inFlight--;
    lastRefused = !st;
    return st;
  }

  // Each lane asks about its own last delivery.
  static thread_local bool lastRefused;

  std::mutex mu_;
  std::map<std::string, int> attempts_, accepted_;
};

thread_local bool ScriptedSink::lastRefused = false;

class OutputLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-output-lanes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    writer.reset();
    fs::remove_all(root);
  }
  void Make(int lanes, int attempts = 4, std::chrono::nanoseconds drain = 30s) {
    Options o;
    o.BatchSize = 2;
    o.BatchInterval = 5s;
    o.QueueSize = 1000;
    o.SpoolDir = (root / "spool").string();
    o.SpoolMaxBytes = spoolMaxBytes;
    o.MaxInFlight = lanes;
    o.RetryAttempts = attempts;
    o.RetryBackoff = 1ms;
    o.BatchIDHost = "h";
    o.DrainTimeout = drain;
    auto w = Writer::New(sink, o, stats, nullptr, &clock);
    ASSERT_TRUE(w);
    writer = std::move(*w);
    writer->Start();
  }
  // Real time: the lanes retry on the steady clock.
  void WaitFor(const std::function<bool()>& done,
               std::source_location at = std::source_location::current()) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never happened (line " << at.line() << ")";
      std::this_thread::sleep_for(1ms);
    }
  }
  size_t SpoolFiles() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "spool", ec)) n += e.is_regular_file();
    return n;
  }

  fs::path root;
  int64_t spoolMaxBytes = int64_t{100} << 20;
  FakeClock clock;
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  Stats stats;
  std::unique_ptr<Writer> writer;
};

TEST_F(OutputLanesTest, TransientRefusalsAreRetriedPerBatchAndEachArrivesOnce) {
  sink->refuseFirst = 2;
  Make(4);
  for (int i = 0; i < 40; i++) {
    writer->Enqueue(MakeEvent(i));
    // A batch that finds every lane busy is spooled; keep some room.
    if (i % 8 == 7) WaitFor([&] { return stats.Sent.load() + stats.Spooled.load() >= size_t(i + 1); });
  }
  WaitFor([&] { return stats.Sent.load() + stats.Spooled.load() == 40; });
  clock.Advance(15s);  // replay what had to be spooled
  WaitFor([&] { return stats.Sent.load() == 40; });
  writer->Stop();
  std::multiset<std::string> ids;
  for (const auto& [body, n] : sink->accepted()) {
    EXPECT_EQ(n, 1) << body;
    EXPECT_EQ(sink->attempts(body), 3) << body;  // two refusals, then accepted
    for (const auto& id : IdsOf(body)) ids.insert(id);
  }
  ASSERT_EQ(ids.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(ids.count(std::to_string(i)), 1u) << i;
  EXPECT_EQ(stats.DeliveryRetries.load(), 40u);
  EXPECT_EQ(stats.DeliveryFailures[static_cast<size_t>(FailureCause::kHTTP5xx)].load(), 40u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 0u);
  EXPECT_EQ(stats.DroppedSpool.load() + stats.DroppedQueue.load(), 0u);
  EXPECT_EQ(SpoolFiles(), 0u);
  EXPECT_LE(sink->maxInFlight.load(), 4);
}

// One batch whose delivery hangs holds none of the others back.
TEST_F(OutputLanesTest, ASlowBatchHoldsNoOtherBack) {
  sink->hold = true;
  Make(3);
  writer->Enqueue(MakeEvent(0));
  writer->Enqueue(MakeEvent(1));
  WaitFor([&] { return sink->inFlight.load() == 1; });
  for (int i = 2; i < 10; i += 2) {
    writer->Enqueue(MakeEvent(i));
    writer->Enqueue(MakeEvent(i + 1));
    WaitFor([&] { return stats.Sent.load() >= size_t(i); });
  }
  EXPECT_EQ(stats.Sent.load(), 8u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  sink->hold = false;
  WaitFor([&] { return stats.Sent.load() == 10; });
  writer->Stop();
  EXPECT_EQ(sink->maxInFlight.load(), 2);
}

// A destination that stays down: every batch runs out of attempts and is
// spooled with its id; once it is back, the replay tick restarts delivery
// and idle lanes empty the spool without waiting for further ticks.
TEST_F(OutputLanesTest, BatchesOutOfAttemptsAreSpooledAndReplayedByIdleLanes) {
  sink->down = true;
  Make(4, 2);
  for (int i = 0; i < 20; i++) {
    writer->Enqueue(MakeEvent(i));
    if (i % 2 == 1) {
      WaitFor([&] { return stats.Spooled.load() >= size_t(i + 1); });
    }
  }
  EXPECT_EQ(stats.Sent.load(), 0u);
  EXPECT_EQ(SpoolFiles(), 10u);
  EXPECT_GE(stats.DeliveryErrors.load(), 1u);
  sink->down = false;
  clock.Advance(15s);
  WaitFor([&] { return stats.Sent.load() == 20; });
  writer->Stop();
  EXPECT_EQ(SpoolFiles(), 0u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  EXPECT_EQ(stats.DroppedSpool.load() + stats.DroppedQueue.load(), 0u);
  for (const auto& [body, n] : sink->accepted()) EXPECT_EQ(n, 1) << body;
}

// Stop with the destination down: what is in flight comes back by the drain
// deadline and is spooled, nothing is lost.
TEST_F(OutputLanesTest, StopSpoolsWhatIsInFlight) {
  sink->down = true;
  Make(4, 1000, 200ms);
  for (int i = 0; i < 6; i++) writer->Enqueue(MakeEvent(i));
  WaitFor([&] { return sink->attempts(BodyOf(0, 1)) >= 1; });
  writer->Stop();
  EXPECT_EQ(stats.Sent.load(), 0u);
  EXPECT_EQ(stats.Spooled.load(), 6u);
  EXPECT_EQ(SpoolFiles(), 3u);
}

// A Retry-After on one refused batch is that batch's own while the others
// are accepted: fresh batches and replay go on. Once every lane's last
// result was refused, the pause holds all delivery back.
TEST_F(OutputLanesTest, RetryAfterHoldsEverythingBackOnlyOnceTheDestinationIsDown) {
  const std::string first = BodyOf(0, 1);
  // Called under the sink's lock: the first attempt of that batch only.
  sink->refuseIf = [first, n = 0](std::string_view body) mutable {
    return body == first && n++ == 0;
  };
  sink->retryAfterNanos = std::chrono::nanoseconds(60s).count();
  Make(2, 1);
  writer->Enqueue(MakeEvent(0));
  writer->Enqueue(MakeEvent(1));
  // Its replay may already have been accepted by the time this looks.
  WaitFor([&] { return sink->attempts(first) >= 1; });
  // The writer's clock does not move: a pause it took would never end.
  for (int i = 2; i < 10; i++) writer->Enqueue(MakeEvent(i));
  WaitFor([&] { return stats.Sent.load() == 10; });
  EXPECT_EQ(stats.RetryAfterPauses.load(), 0u);

  // Both lanes refused in a row: now the pause holds fresh batches back
  // (spooled without an attempt) until it is over.
  sink->down = true;
  for (int i = 10; i < 14; i++) writer->Enqueue(MakeEvent(i));
  WaitFor([&] { return stats.Spooled.load() == 4 && stats.RetryAfterPauses.load() >= 1; });
  writer->Enqueue(MakeEvent(14));
  writer->Enqueue(MakeEvent(15));
  WaitFor([&] { return stats.Spooled.load() == 6; });
  EXPECT_EQ(sink->attempts(BodyOf(14, 15)), 0);
  sink->down = false;
  clock.Advance(61s);
  WaitFor([&] { return stats.Sent.load() == 16; });
  writer->Stop();
  EXPECT_EQ(stats.DroppedSpool.load() + stats.DroppedQueue.load(), 0u);
  for (const auto& [body, n] : sink->accepted()) EXPECT_EQ(n, 1) << body;
}

// A spool file out for replay is not what eviction makes room with: its
// events would count as dropped and then as sent. The next oldest goes.
TEST_F(OutputLanesTest, EvictionPassesOverAFileBeingReplayed) {
  sink->down = true;
  // Room for three one-block files.
  spoolMaxBytes = 3 * 4096;
  const std::string late = BodyOf(6, 7);
  sink->refuseIf = [late](std::string_view body) { return body == late; };
  Make(2, 1);
  for (int i = 0; i < 6; i++) {
    writer->Enqueue(MakeEvent(i));
    if (i % 2 == 1) WaitFor([&] { return stats.Spooled.load() == size_t(i + 1); });
  }
  ASSERT_EQ(SpoolFiles(), 3u);
  // The destination is back, but the replay of the oldest file (events 0
  // and 1) hangs; a refused fresh batch needs room meanwhile.
  sink->down = false;
  sink->hold = true;
  clock.Advance(15s);
  WaitFor([&] { return sink->inFlight.load() == 1; });
  writer->Enqueue(MakeEvent(6));
  writer->Enqueue(MakeEvent(7));
  WaitFor([&] { return stats.DroppedSpool.load() == 2; });
  sink->hold = false;
  WaitFor([&] { return stats.Sent.load() >= 2; });
  writer->Stop();
  EXPECT_EQ(sink->accepted().count(BodyOf(0, 1)), 1u);
  EXPECT_EQ(sink->accepted().count(BodyOf(2, 3)), 0u);  // evicted
  EXPECT_EQ(stats.Sent.load() + stats.DroppedSpool.load() + stats.Spooled.load(), 8u);
}

}  // namespace
}  // namespace output
