// Cost of one observation through the agent's handlers: parse/orient/
// aggregate for DNS, filter/aggregate for flows, and the event build when
// aggregation is off (the queue discards the event).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agg/aggregator.h"
#include "capture/decode.h"
#include "config/config.h"

namespace {

class NullQueue final : public agent::EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override { benchmark::DoNotOptimize(e.get()); }
  void EnqueueAlways(std::unique_ptr<event::Event>) override {}
};

struct Bed {
  explicit Bed(bool aggregate) {
    char path[] = "/tmp/fw-bench-agent-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    {
      std::ofstream f(path);
      f << "host_name: bench\noutput:\n  mode: stdout\naggregate:\n  enabled: "
        << (aggregate ? "true" : "false") << "\n";
    }
    auto c = config::Load(path);
    ::unlink(path);
    if (!c) std::abort();
    store = std::make_unique<agent::ConfigStore>(
        std::make_shared<const config::Config>(std::move(*c)), path);
    flows = std::make_unique<agent::FlowHandler>(*store, queue, aggr, "b", false);
    dns = std::make_unique<agent::DnsHandler>(*store, queue, aggr, "b");
  }
  agg::Aggregator aggr{1 << 20, std::chrono::seconds(30)};
  NullQueue queue;
  std::unique_ptr<agent::ConfigStore> store;
  std::unique_ptr<agent::FlowHandler> flows;
  std::unique_ptr<agent::DnsHandler> dns;
};

capture::Observation Response(uint8_t n) {
  capture::Observation o;
  o.SrcIP = net::IPAddr::V4(10, 0, 0, 53);
  o.DstIP = net::IPAddr::V4(10, 0, 0, n);
  o.SrcPort = 53;
  o.DstPort = 40000;
  o.Payload = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   1, 0,   0,   0,   0,   3,   'w', 'w', 'w', 7,
               'e',  'x',  'a',  'm',  'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,   0,   1,   0,   1,
               0xc0, 0x0c, 0,    1,    0,   1,   0,   0, 0,   60,  0,   4,   203, 0,   113, 7};
  return o;
}

void BM_OnDNS(benchmark::State& state) {
  Bed bed(state.range(0) != 0);
  const capture::Observation o = Response(5);
  for (auto _ : state) bed.dns->onDNS(o);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnDNS)->Arg(0)->Arg(1)->ArgName("aggregate");

void BM_OnFlow(benchmark::State& state) {
  Bed bed(state.range(0) != 0);
  flows::Flow f;
  f.Kind = flows::FlowClosed;
  f.Outbound = true;
  f.Proto = 6;
  f.SrcIP = net::IPAddr::V4(10, 0, 0, 1);
  f.DstIP = net::IPAddr::V4(192, 0, 2, 10);
  f.SrcPort = 40000;
  f.DstPort = 443;
  f.Time = std::chrono::system_clock::now();
  for (auto _ : state) bed.flows->onFlow(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnFlow)->Arg(0)->Arg(1)->ArgName("aggregate");

}  // namespace

BENCHMARK_MAIN();
