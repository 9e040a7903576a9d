// Connection updates through the flow handler: the events and window rows
// that interim records become, the close that follows them, and the filters
// that keep updates to the connections whose creation was reported.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config_store.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agent/summaries.h"
#include "agent/update_table.h"
#include "agg/aggregator.h"
#include "config/config.h"
#include "event/event.h"

namespace agent {
namespace {

using std::chrono::seconds;

class Recorder final : public EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override {
    std::lock_guard<std::mutex> l(mu_);
    json_.push_back(event::ToJSON(*e));
    events_.push_back(*e);
  }
  std::vector<event::Event> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override { Enqueue(std::move(e)); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(json_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> json_;
  std::vector<event::Event> events_;
};

const event::Time kT0 = event::Time(seconds(1'800'000'000));

flows::Flow Conn(flows::FlowKind kind, uint64_t in, uint64_t out, event::Time t,
                 uint16_t dport = 5432) {
  flows::Flow f;
  f.Kind = kind;
  f.HasID = true;
  f.ID = 77;
  f.Outbound = true;
  f.Proto = 6;
  f.SrcIP = *net::IPAddr::Parse("198.51.100.1");
  f.SrcPort = 40000;
  f.DstIP = *net::IPAddr::Parse("198.51.100.2");
  f.DstPort = dport;
  f.InputBytes = in;
  f.OutputBytes = out;
  f.Time = t;
  return f;
}

// The handler with or without an update table, on a configuration.
struct Bed {
  explicit Bed(const std::string& yaml, bool updates = true) {
    auto c = config::LoadBytes("host_name: h\noutput:\n  mode: stdout\n" + yaml);
    if (!c) throw std::runtime_error(c.error().text());
    aggr = std::make_unique<agg::Aggregator>(c->Aggregate.MaxKeys, seconds(30));
    store = std::make_unique<ConfigStore>(std::make_shared<const config::Config>(*c), "");
    handler = std::make_unique<FlowHandler>(*store, queue, *aggr, "1.0", true);
    if (updates) handler->setUpdates(&table);
  }
  // One dump listing `f`.
  void dump(const flows::Flow& f) {
    table.beginDump();
    handler->onDumped(f);
    table.endDump(true, 1);
  }
  std::vector<std::string> flush() {
    SummaryFlusher s(*store, queue, *aggr, "1.0", true);
    s.flushAggregates(false);
    return queue.take();
  }

  Recorder queue;
  UpdateTable table{10000};
  std::unique_ptr<agg::Aggregator> aggr;
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<FlowHandler> handler;
};

constexpr const char* kCommon =
    R"("host_name":"h","app_name":"tnw-ferrowatch","source_name":"tnw-ferrowatch",)"
    R"("source_type":"host-network","vendor":"tarnwick","product":"ferrowatch","app_version":"1.0",)"
    R"("ip_src_address":"198.51.100.1","ip_src_port":40000,"ip_dst_address":"198.51.100.2",)"
    R"("ip_dst_port":5432,"network_protocol":"TCP","network_direction":"outbound")";

std::string Want(const char* time, const char* op, const std::string& rest) {
  return std::string(R"({"timestamp":")") + time + R"(","type":"network","operation":")" + op +
         R"(","outcome":"success",)" + kCommon + rest + "}";
}

TEST(ConnectionUpdates, EventsCarryDeltasAndTheCloseTheRemainder) {
  Bed b("aggregate:\n  enabled: false\n");
  b.handler->onFlow(Conn(flows::FlowNew, 0, 0, kT0));
  b.dump(Conn(flows::FlowUpdate, 1000, 250, kT0 + seconds(10)));
  b.dump(Conn(flows::FlowUpdate, 1000, 250, kT0 + seconds(20)));  // idle: nothing
  b.dump(Conn(flows::FlowUpdate, 4000, 300, kT0 + seconds(30)));
  b.handler->onFlow(Conn(flows::FlowClosed, 4100, 333, kT0 + seconds(31)));
  const std::vector<std::string> got = b.queue.take();
  const std::vector<std::string> want = {
      Want("2027-01-15T08:00:00.000Z", "network-connection", ""),
      Want("2027-01-15T08:00:10.000Z", "network-connection-update",
           R"(,"network_input_bytes":1000,"network_output_bytes":250,"network_bytes":1250,)"
           R"("event_duration_ms":10000)"),
      Want("2027-01-15T08:00:30.000Z", "network-connection-update",
           R"(,"network_input_bytes":3000,"network_output_bytes":50,"network_bytes":3050,)"
           R"("event_duration_ms":30000)"),
      Want("2027-01-15T08:00:31.000Z", "network-connection-close",
           R"(,"network_input_bytes":100,"network_output_bytes":33,"network_bytes":133,)"
           R"("network_total_input_bytes":4100,"network_total_output_bytes":333)"),
  };
  EXPECT_EQ(got, want);
}

// A connection without interim records closes byte for byte as without
// updates, and so does every event while the table is not set.
TEST(ConnectionUpdates, WithoutInterimRecordsEventsAreAsBefore) {
  std::vector<std::string> runs[2];
  for (int withTable = 0; withTable < 2; withTable++) {
    Bed b("aggregate:\n  enabled: false\n", withTable == 1);
    b.handler->onFlow(Conn(flows::FlowNew, 0, 0, kT0));
    b.handler->onFlow(Conn(flows::FlowClosed, 4100, 333, kT0 + seconds(5)));
    runs[withTable] = b.queue.take();
  }
  ASSERT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(ConnectionUpdates, FilteredConnectionsGetNoUpdates) {
  struct Case {
    const char* name;
    const char* yaml;
    uint16_t dport;
  };
  const Case kCases[] = {
      {"excluded port", "exclude:\n  dst_ports: [5432]\n", 5432},
      {"outbound off", "capture:\n  flows:\n    outbound: false\n    inbound: true\n", 5432},
      {"protocol not listed", "capture:\n  flows:\n    protocols: [udp]\n", 5432},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bed b(std::string("aggregate:\n  enabled: false\n") + c.yaml);
    b.handler->onFlow(Conn(flows::FlowNew, 0, 0, kT0, c.dport));
    b.dump(Conn(flows::FlowUpdate, 1000, 250, kT0 + seconds(10), c.dport));
    b.dump(Conn(flows::FlowUpdate, 2000, 250, kT0 + seconds(20), c.dport));
    EXPECT_TRUE(b.queue.take().empty());
    EXPECT_EQ(b.table.counts().size, 0u);
  }
}

// With aggregation on, a window's row holds the bytes that flowed in it:
// interim bytes count no record, and a row with only those is still sent
// (without event_count).
TEST(ConnectionUpdates, WindowsCarryTheBytesThatFlowedInThem) {
  Bed b("aggregate:\n  enabled: true\n  detail_new_destinations: false\n");
  b.handler->onFlow(Conn(flows::FlowNew, 0, 0, kT0));
  b.dump(Conn(flows::FlowUpdate, 1000, 250, kT0 + seconds(10)));
  std::vector<std::string> w1 = b.flush();
  b.dump(Conn(flows::FlowUpdate, 3000, 260, kT0 + seconds(40)));
  std::vector<std::string> w2 = b.flush();
  b.handler->onFlow(Conn(flows::FlowClosed, 3500, 300, kT0 + seconds(65)));
  std::vector<std::string> w3 = b.flush();
  const std::string head =
      R"({"timestamp":"%s","type":"network","operation":"network-flow-summary","outcome":"success",)"
      R"("host_name":"h","app_name":"tnw-ferrowatch","source_name":"tnw-ferrowatch",)"
      R"("source_type":"host-network","vendor":"tarnwick","product":"ferrowatch","app_version":"1.0",)"
      R"("ip_src_address":"198.51.100.1","ip_dst_address":"198.51.100.2","ip_dst_port":5432,)"
      R"("network_protocol":"TCP","network_direction":"outbound",)";
  auto row = [&](const char* last, const std::string& rest) {
    std::string h = head;
    h.replace(h.find("%s"), 2, last);
    return h + rest + "}";
  };
  ASSERT_EQ(w1.size(), 1u);
  EXPECT_EQ(w1[0], row("2027-01-15T08:00:10.000Z",
                       R"("network_input_bytes":1000,"network_output_bytes":250,)"
                       R"("network_bytes":1250,"event_count":1,)"
                       R"("event_first_seen":"2027-01-15T08:00:00.000Z",)"
                       R"("event_last_seen":"2027-01-15T08:00:10.000Z","event_window_sec":30)"));
  ASSERT_EQ(w2.size(), 1u);
  EXPECT_EQ(w2[0], row("2027-01-15T08:00:40.000Z",
                       R"("network_input_bytes":2000,"network_output_bytes":10,)"
                       R"("network_bytes":2010,)"
                       R"("event_first_seen":"2027-01-15T08:00:40.000Z",)"
                       R"("event_last_seen":"2027-01-15T08:00:40.000Z","event_window_sec":30)"));
  ASSERT_EQ(w3.size(), 1u);
  EXPECT_EQ(w3[0], row("2027-01-15T08:01:05.000Z",
                       R"("network_input_bytes":500,"network_output_bytes":40,)"
                       R"("network_bytes":540,"event_count":1,)"
                       R"("event_first_seen":"2027-01-15T08:01:05.000Z",)"
                       R"("event_last_seen":"2027-01-15T08:01:05.000Z","event_window_sec":30)"));
}

// The event thread and the dump thread at once, as in the agent: a dump may
// list a connection with counts older than its close, after the close was
// handled, or list it before its creation was handled. Per connection, the
// bytes of its events still add up to its totals. Run under the thread
// sanitizer in CI. As on a host, where dumps
// are a period apart, a close is handled before two more dumps end (the
// dumps here are microseconds apart, so the end of a dump waits while a
// close is handled): a close later than that would find its entry expired as
// lost and be reported whole.
TEST(ConnectionUpdates, EventAndDumpThreadsTogetherKeepSumsExact) {
  Bed b("aggregate:\n  enabled: false\n");
  constexpr int kConns = 400;
  struct Kernel {
    std::atomic<uint64_t> in{0}, out{0};
    std::atomic<bool> alive{false};
  };
  std::vector<Kernel> k(kConns);
  auto conn = [](int i, flows::FlowKind kind, uint64_t in, uint64_t out) {
    flows::Flow f = Conn(kind, in, out, kT0);
    f.ID = static_cast<uint32_t>(i + 1);
    f.SrcPort = static_cast<uint16_t>(10000 + i);
    return f;
  };
  std::atomic<bool> done{false};
  std::mutex closing;
  std::thread dumper([&] {
    while (!done.load()) {
      b.table.beginDump();
      for (int i = 0; i < kConns; i++) {
        if (!k[i].alive.load()) continue;
        b.handler->onDumped(conn(i, flows::FlowUpdate, k[i].in.load(), k[i].out.load()));
      }
      std::lock_guard<std::mutex> l(closing);
      b.table.endDump(true, kConns);
    }
  });
  for (int i = 0; i < kConns; i++) {
    // The kernel lists a connection from its creation on, before the agent
    // has handled its creation event.
    k[i].alive = true;
    b.handler->onFlow(conn(i, flows::FlowNew, 0, 0));
    for (int step = 0; step < 20; step++) {
      k[i].in += 1000 + static_cast<uint64_t>(i);
      k[i].out += 7;
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> l(closing);
    k[i].alive = false;
    b.handler->onFlow(conn(i, flows::FlowClosed, k[i].in.load(), k[i].out.load()));
  }
  done = true;
  dumper.join();
  std::map<uint16_t, std::pair<uint64_t, uint64_t>> sums;
  uint64_t updates = 0;
  for (const event::Event& e : b.queue.events()) {
    if (e.operation == "network-connection-update") updates++;
    sums[e.ip_src_port].first += e.network_input_bytes;
    sums[e.ip_src_port].second += e.network_output_bytes;
  }
  for (int i = 0; i < kConns; i++) {
    const auto& s = sums[static_cast<uint16_t>(10000 + i)];
    ASSERT_EQ(s.first, k[i].in.load()) << "connection " << i;
    ASSERT_EQ(s.second, k[i].out.load()) << "connection " << i;
  }
  EXPECT_EQ(updates, b.table.counts().interim);
  // Enough overlap to mean something.
  EXPECT_GT(updates, 0u);
}

}  // namespace
}  // namespace agent
