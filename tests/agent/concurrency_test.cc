// The handlers on several threads at once while the main thread reloads,
// flushes and sends heartbeats, through the real writer. Meant for the
// thread sanitizer as much as for the balance of the counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/flow_handler.h"
#include "agent/status.h"
#include "agent/summaries.h"
#include "agent/writer_queue.h"
#include "agg/aggregator.h"
#include "base/log.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/wire_builder.h"
#include "output/writer.h"

namespace agent {
namespace {

// Stands in for a real output and tallies what arrives, so the test can compare its own count of
// events with the writer's statistics.
class CountingSink final : public output::Sink {
 public:
  base::Status Deliver(std::string_view body) override {
    bodies.fetch_add(1);
    // Count objects by their fixed first key.
    size_t n = 0;
    // One body may hold a whole batch, so the search resumes one byte past each match and counts
    // every object in it. The count relies on events being written with timestamp as their first
    // key and no space after the brace.
    for (size_t p = body.find("{\"timestamp\""); p != std::string_view::npos;
         p = body.find("{\"timestamp\"", p + 1)) {
      ++n;
    }
    events.fetch_add(n);
    return {};
  }
  std::string Describe() const override { return "counting"; }
  std::atomic<uint64_t> bodies{0};
  std::atomic<uint64_t> events{0};
};

// A query for "<letter>.test", type A, with id `n`.
std::vector<uint8_t> Query(uint8_t n) {
  using namespace dnsparse::testing;
  // Names repeat every 26 ids: 0 gives a.test, 27 gives b.test and 255 gives v.test.
  const std::string label(1, static_cast<char>('a' + n % 26));
  return Cat({Header(n, kQuery, 1, 0), Q(Name({label, "test"}), 1)});
}

TEST(AgentConcurrency, HandlersReloadAndFlushesInParallel) {
  char dir[] = "/tmp/fw-agent-conc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/c.yaml";
  auto write = [&](bool aggregate) {
    std::ofstream f(path, std::ios::trunc);
    f << "host_name: h" << aggregate
      << "\noutput:\n  mode: stdout\naggregate:\n  enabled: " << (aggregate ? "true" : "false")
      << "\n";
  };
  write(true);
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();

  auto sink = std::make_shared<CountingSink>();
  output::Stats stats;
  output::Options opts;
  opts.BatchSize = 64;
  opts.BatchInterval = std::chrono::milliseconds(20);
  opts.QueueSize = 1 << 20;  // large enough that nothing is evicted
  opts.MaxPerSecond = 0;
  auto writer = output::Writer::New(sink, opts, stats, nullptr);
  ASSERT_TRUE(writer.has_value());
  (*writer)->Start();
  WriterQueue queue(**writer);
  agg::Aggregator aggr(1000, std::chrono::seconds(1));
  ConfigStore store(std::make_shared<const config::Config>(std::move(*loaded)), path);
  FlowHandler flows(store, queue, aggr, "t", false);
  DNSHandler dns(store, queue, aggr, "t");
  SummaryFlusher summaries(store, queue, aggr, "t", false);
  StatusEvents status(store, queue, "t", std::chrono::steady_clock::now(),
                      StatusSources{stats, aggr, flows, dns});
  const int logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::SetLogFd(logFd);

  constexpr int kPerThread = 3000;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        capture::Observation o;
        o.SrcIP = net::IPAddr::V4(10, 0, static_cast<uint8_t>(t), 1);
        o.DstIP = net::IPAddr::V4(10, 0, 0, 53);
        o.SrcPort = static_cast<uint16_t>(30000 + i);
        o.DstPort = 53;
        o.Payload = Query(static_cast<uint8_t>(i));
        if (i % 10 == 0) o.Payload.resize(5);  // a parse error now and then
        dns.onDNS(o);
      }
    });
  }
  workers.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      flows::Flow f;
      f.Kind = i % 2 ? flows::FlowClosed : flows::FlowNew;
      f.Outbound = true;
      f.Proto = 6;
      f.SrcIP = net::IPAddr::V4(10, 0, 0, 1);
      f.DstIP = net::IPAddr::V4(192, 0, 2, static_cast<uint8_t>(i % 200));
      f.DstPort = 443;
      f.Time = std::chrono::system_clock::now();
      flows.onFlow(f);
    }
  });
  go.store(true);
  for (int i = 0; i < 40; ++i) {
    write(i % 2 == 1);
    store.reload("t", queue);
    summaries.flushAggregates(i % 5 == 0);
    status.emitHeartbeat();
  }
  for (auto& w : workers) w.join();
  write(true);
  store.reload("t", queue);
  summaries.flushAggregates(false);
  status.emitHeartbeat();
  (*writer)->Stop();
  base::SetLogFd(2);
  ::close(logFd);

  EXPECT_EQ(flows.flowSeen(), static_cast<uint64_t>(kPerThread));
  EXPECT_EQ(dns.dnsSeen() + dns.parseErrs(), 3u * kPerThread);
  EXPECT_EQ(dns.parseErrs(), 3u * (kPerThread / 10));
  // Everything queued was delivered: the writer's books balance.
  EXPECT_EQ(stats.DroppedQueue.load() + stats.DroppedRate.load() + stats.DroppedSpool.load(), 0u);
  EXPECT_EQ(stats.Sent.load(), stats.Emitted.load());
  EXPECT_EQ(sink->events.load(), stats.Sent.load());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace agent
