// The whole pipeline against a real collector on loopback: through an outage
// (it first refuses with 503, then is gone, then comes back) every event must
// arrive exactly once and the counters must balance; against a collector that
// never answers, stop must end on time with every event spooled.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "output/fakes.h"
#include "output/http_sink.h"
#include "output/test_server.h"

namespace output {
namespace {

namespace fs = std::filesystem;
using namespace output::testing;

TEST(OutputFault, CollectorOutageLosesAndDuplicatesNothing) {
  const TempDir dir("fw-output-fault");
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = dir.path;

  auto refusing = std::make_unique<TestServer>();
  ASSERT_TRUE(refusing->ok());
  refusing->SetHandler([](const Request&) {
    Response r;
    r.status = 503;
    return r;
  });
  const uint16_t port = refusing->port();
  auto made = NewHTTPSink(refusing->url("/ingest"), "tok", 5s, {});
  ASSERT_TRUE(made);
  std::shared_ptr<HTTPSink> sink = std::move(*made);

  FakeClock clock;
  Stats stats;
  std::vector<std::string> errors;
  Options o;
  o.BatchSize = 5;
  o.BatchInterval = 5s;
  o.QueueSize = 1000;
  o.SpoolDir = (root / "spool").string();
  auto w = Writer::New(sink, o, stats, [&](const base::Error& e) { errors.push_back(e.text()); },
                       &clock);
  ASSERT_TRUE(w);
  Writer& writer = **w;
  writer.Start();
  int next = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; i++) writer.Enqueue(MakeEvent(next++));
    Settle(clock);
  };

  // Refusing: the first full batch is refused and spooled; the collector is
  // then known to be down, so the next ones go straight to the spool and
  // only the replay probes it (and fails, quietly).
  send(23);
  clock.Advance(15s);
  Settle(clock);
  EXPECT_EQ(stats.DeliveryErrors.load(), 1u);
  EXPECT_EQ(stats.Spooled.load(), 20u);
  EXPECT_EQ(refusing->requests().size(), 2u);  // the first batch and one probe
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "deliver to " + refusing->url("/ingest") + ": status 503");

  // Gone: nothing listens on the port any more. Still down: nothing is
  // offered to it but the replay's probe, and nothing more is reported.
  refusing.reset();
  send(12);
  clock.Advance(15s);
  Settle(clock);
  EXPECT_EQ(stats.Spooled.load(), 35u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 1u);
  EXPECT_EQ(errors.size(), 1u);

  // Back: the next replay pass empties the spool; fresh batches flow again.
  TestServer::Options again;
  again.port = port;
  TestServer back(again);
  ASSERT_TRUE(back.ok()) << "port " << port << " was taken meanwhile";
  clock.Advance(15s);
  Settle(clock);
  send(6);
  writer.Stop();

  std::map<std::string, int> seen;
  for (const Request& r : back.requests()) {
    EXPECT_EQ(r.status, 200);
    for (const std::string& id : IdsOf(r.body)) seen[id]++;
  }
  ASSERT_EQ(seen.size(), 41u);
  for (int i = 0; i < 41; i++) EXPECT_EQ(seen[std::to_string(i)], 1) << i;
  EXPECT_EQ(stats.Emitted.load(), 41u);
  EXPECT_EQ(stats.Sent.load(), 41u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  EXPECT_EQ(stats.DroppedQueue.load() + stats.DroppedRate.load() + stats.DroppedSpool.load(), 0u);
  EXPECT_TRUE(fs::is_empty(o.SpoolDir));
}

// A collector that accepts connections and requests but never answers, and a
// sink without a time limit: only the drain deadline can end the delivery
// that is waiting at stop. Stop then aborts it and spools it with everything
// still queued; the collector is not offered another batch.
TEST(OutputFault, StalledCollectorStopEndsByTheDrainDeadlineWithEverythingSpooled) {
  const TempDir dir("fw-output-stall");
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = dir.path;

  TestServer stalling;
  ASSERT_TRUE(stalling.ok());
  stalling.SetHandler([](const Request&) {
    Response r;
    r.stall = true;
    return r;
  });
  auto made = NewHTTPSink(stalling.url("/ingest"), "tok", 0s, {});
  ASSERT_TRUE(made);
  std::shared_ptr<HTTPSink> sink = std::move(*made);

  Stats stats;
  std::vector<std::string> errors;
  Options o;
  o.BatchSize = 5;
  o.BatchInterval = 1h;  // no timer fires during the test
  o.SpoolDir = (root / "spool").string();
  o.DrainTimeout = 1s;
  auto w = Writer::New(sink, o, stats, [&](const base::Error& e) { errors.push_back(e.text()); });
  ASSERT_TRUE(w);
  (*w)->Start();
  for (int i = 0; i < 5; i++) (*w)->Enqueue(MakeEvent(i));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (stalling.served() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first batch never arrived";
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 5; i < 23; i++) (*w)->Enqueue(MakeEvent(i));

  const auto t0 = std::chrono::steady_clock::now();
  (*w)->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The deadline plus the sink's abort latency (about a second), with room
  // for a loaded machine; without the abort Stop would never return.
  EXPECT_LT(took, 10s);

  EXPECT_EQ(stalling.served(), 1u);
  EXPECT_EQ(stats.Sent.load(), 0u);
  EXPECT_EQ(stats.Spooled.load(), 23u);
  EXPECT_EQ(stats.DroppedSpool.load() + stats.DroppedQueue.load(), 0u);
  EXPECT_EQ(errors, (std::vector<std::string>{"deliver to " + stalling.url("/ingest") +
                                              ": aborted at shutdown"}));
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator(o.SpoolDir)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& id : IdsOf(body)) EXPECT_TRUE(ids.insert(id).second) << id;
  }
  EXPECT_EQ(ids.size(), 23u);
}

// A collector that keeps every batch it reads but then fails to say so (503,
// a dropped connection, no answer within the time limit), and an agent
// restart with batches in the spool: with batch ids, a collector that drops
// repeats of an Idempotency-Key ends with exactly the events the agents
// counted as sent, each once, although it was sent some of them again.
TEST(OutputFault, BatchIDsLetACollectorDropEveryRepeat) {
  const TempDir dir("fw-output-dedup");
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = dir.path;

  // While `failing`, requests fail in turn in the three ways. (libcurl
  // itself sends a request again on a fresh connection when a reused one
  // is dropped before any answer: another repeat the collector must drop.)
  enum Act { kStore503, kStoreDrop, kStoreStall };
  const std::vector<Act> script = {kStore503, kStoreDrop, kStoreStall};
  bool failing = true;
  std::map<std::string, int> keys;    // Idempotency-Key -> times received
  std::map<std::string, int> stored;  // event id -> times kept
  std::map<std::string, int> raw;     // event id -> times received at all
  size_t n = 0;
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  srv.SetHandler([&](const Request& r) {
    const std::string* key = r.Header("idempotency-key");
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(r.decodeError, "");
    const std::vector<std::string> ids = IdsOf(r.decoded);
    for (const auto& id : ids) raw[id]++;
    if (key != nullptr && keys[*key]++ == 0) {
      for (const auto& id : ids) stored[id]++;
    }
    Response resp;
    if (!failing) return resp;
    const Act act = script[n++ % script.size()];
    resp.status = act == kStore503 ? 503 : 200;
    resp.drop = act == kStoreDrop;
    resp.stall = act == kStoreStall;
    return resp;
  });

  HTTPOptions ho;
  ho.Compress = Compression::kZstd;
  FakeClock clock;
  Options o;
  o.BatchSize = 5;
  o.BatchInterval = 5s;
  o.SpoolDir = (root / "spool").string();
  o.BatchIDHost = "host-a";
  Stats stats1, stats2;
  int next = 0;
  const auto run = [&](Stats& stats, const std::function<void(Writer&)>& body) {
    auto made = NewHTTPSink(srv.url("/ingest"), "tok", 1s, {}, ho);
    ASSERT_TRUE(made);
    std::shared_ptr<HTTPSink> sink = std::move(*made);
    auto w = Writer::New(sink, o, stats, nullptr, &clock);
    ASSERT_TRUE(w);
    (*w)->Start();
    body(**w);
    (*w)->Stop();
  };
  const auto send = [&](Writer& w, int k) {
    for (int i = 0; i < k; i++) w.Enqueue(MakeEvent(next++));
    Settle(clock);
  };
  const auto replay = [&] {
    clock.Advance(15s);
    Settle(clock);
  };

  run(stats1, [&](Writer& w) {
    send(w, 5);   // kept, then 503: spooled with its id
    replay();     // kept already; dropped connection
    replay();     // no answer in time
    send(w, 10);  // the collector is down: straight to the spool
  });
  EXPECT_EQ(stats1.Sent.load(), 0u);
  EXPECT_EQ(stats1.Spooled.load(), 15u);

  failing = false;
  run(stats2, [&](Writer& w) {
    replay();  // the next start replays all three files
    send(w, 5);
  });
  EXPECT_EQ(stats2.DroppedSpool.load() + stats2.DroppedQueue.load(), 0u);
  EXPECT_TRUE(fs::is_empty(o.SpoolDir));

  // The handler ran under the server's lock; taking it orders its writes
  // before the reads below.
  srv.SetHandler([](const Request&) { return Response{}; });
  const uint64_t sent = stats1.Sent.load() + stats2.Sent.load();
  EXPECT_EQ(sent, 20u);
  ASSERT_EQ(stored.size(), sent);
  for (int i = 0; i < 20; i++) EXPECT_EQ(stored[std::to_string(i)], 1) << i;
  // The first batch arrived again and again: the collector saw repeats.
  for (int i = 0; i < 5; i++) EXPECT_GE(raw[std::to_string(i)], 3) << i;
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
}  // namespace output
