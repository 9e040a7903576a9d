// The whole pipeline through an outage of the collector: it first refuses
// (503), then is gone (closed port), then comes back. Every event must arrive
// exactly once and the counters must balance.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "output/fakes.h"
#include "output/http_sink.h"
#include "output/test_server.h"

namespace output {
namespace {

namespace fs = std::filesystem;
using namespace output::testing;

TEST(OutputFault, CollectorOutageLosesAndDuplicatesNothing) {
  char tmpl[] = "/tmp/fw-output-fault-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};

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

  // Refusing: full batches are spooled at once, replay probes and fails.
  send(23);
  clock.Advance(15s);
  Settle(clock);
  EXPECT_EQ(stats.DeliveryErrors.load(), 4u);
  EXPECT_EQ(stats.Spooled.load(), 20u);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "deliver to " + refusing->url("/ingest") + ": status 503");

  // Gone: nothing listens on the port any more.
  refusing.reset();
  send(12);
  clock.Advance(15s);
  Settle(clock);
  EXPECT_EQ(stats.Spooled.load(), 35u);
  EXPECT_NE(errors.back().find("Couldn't connect"), std::string::npos) << errors.back();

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

}  // namespace
}  // namespace output
