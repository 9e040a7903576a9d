// Several batches in flight (Options::MaxInFlight above 1): transient
// refusals retried per batch while the others go on, a slow delivery that
// holds no other back, batches spooled when their attempts run out and
// replayed by idle lanes once the destination accepts; the accounting
// balances throughout.
#include <filesystem>
#include <map>
#include <set>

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

  base::Status Deliver(std::string_view body) override { return take(body, ""); }
  base::Status DeliverWithID(std::string_view body, std::string_view id) override {
    return take(body, id);
  }
  base::Status DeliverBatch(const Batch& b) override { return take(b.body(), b.id()); }
  FailureCause LastFailureCause() const override { return FailureCause::kHTTP5xx; }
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
      if (down.load() || n <= refuseFirst.load()) {
        st = base::Fail("deliver to scripted: status 503");
      } else {
        accepted_[std::string(body)]++;
      }
    }
    inFlight--;
    return st;
  }

  std::mutex mu_;
  std::map<std::string, int> attempts_, accepted_;
};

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
  void WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never happened";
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

}  // namespace
}  // namespace output
