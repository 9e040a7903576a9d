// Cost of one observation through the agent's handlers: parse/orient/
// aggregate for DNS, filter/aggregate for flows, and the event build when
// aggregation is off (the queue discards the event, or refuses it as a spent
// rate budget does). Like the writer's queue, the queue takes DNS events as
// objects that write themselves, and writes them into a buffer it reuses.
//
// Every benchmark also reports `allocs_per_op`: heap allocations per
// observation, counted by the replacement operator new below (this binary
// only). A known key should cost none.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agg/aggregator.h"
#include "base/count_allocs.h"
#include "capture/decode.h"
#include "capture/dns.h"
#include "config/config.h"

namespace {

class NullQueue final : public agent::EventQueue {
 public:
  explicit NullQueue(bool admit) : admit_(admit) {}
  void Enqueue(std::unique_ptr<event::Event> e) override {
    if (admit_) benchmark::DoNotOptimize(e.get());
  }
  void EnqueueAlways(std::unique_ptr<event::Event>) override {}
  bool Admit() override { return admit_; }
  bool TakesText() const override { return true; }
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w) override {
    if (buf_.size() < w.Bound()) buf_.resize(w.Bound());
    benchmark::DoNotOptimize(w.Write(buf_.data()));
  }

 private:
  const bool admit_;
  std::string buf_;
};

struct Bed {
  Bed(bool aggregate, bool admit) : queue(admit) {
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
    dns = std::make_unique<agent::DNSHandler>(*store, queue, aggr, "b");
  }
  agg::Aggregator aggr{1 << 20, std::chrono::seconds(30)};
  NullQueue queue;
  std::unique_ptr<agent::ConfigStore> store;
  std::unique_ptr<agent::FlowHandler> flows;
  std::unique_ptr<agent::DNSHandler> dns;
};

// Allocations per iteration over the timed loop, as a counter.
class AllocCount {
 public:
  explicit AllocCount(benchmark::State& s) : s_(s), start_(testing_allocs::Count()) {}
  ~AllocCount() {
    const double n = double(testing_allocs::Count() - start_);
    s_.counters["allocs_per_op"] = n / double(s_.iterations());
  }

 private:
  benchmark::State& s_;
  uint64_t start_;
};

// A response to "www.example.test A" with one address, or (aaaa) to a longer
// name's AAAA question with two IPv6 addresses: texts past a string's inline
// buffer.
capture::Observation Response(uint8_t n, bool aaaa) {
  capture::Observation o;
  o.SrcIP = net::IPAddr::V4(10, 0, 0, 53);
  o.DstIP = net::IPAddr::V4(10, 0, 0, n);
  o.SrcPort = 53;
  o.DstPort = 40000;
  if (!aaaa) {
    o.Payload = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   1,   0,   0,   0,   0,
                 3,    'w',  'w',  'w',  7,   'e', 'x', 'a', 'm', 'p', 'l', 'e',
                 4,    't',  'e',  's',  't', 0,   0,   1,   0,   1,   0xc0, 0x0c,
                 0,    1,    0,    1,    0,   0,   0,   60,  0,   4,   203, 0,
                 113,  7};
    return o;
  }
  o.Payload = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
  for (const char* label : {"telemetry-upload", "eu-west", "example", "test"}) {
    o.Payload.push_back(static_cast<uint8_t>(std::strlen(label)));
    for (const char* p = label; *p != 0; p++) o.Payload.push_back(static_cast<uint8_t>(*p));
  }
  o.Payload.insert(o.Payload.end(), {0, 0, 28, 0, 1});
  for (uint8_t last : {1, 2}) {
    o.Payload.insert(o.Payload.end(), {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16});
    o.Payload.insert(o.Payload.end(),
                     {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11,
                      0x22, 0x33, last});
  }
  return o;
}

void BM_OnDNS(benchmark::State& state) {
  Bed bed(state.range(0) != 0, state.range(2) != 0);
  capture::Observation o = Response(5, state.range(1) != 0);
  // A frame from a receive ring carries the kernel's time, which the
  // handler takes instead of reading the clock.
  if (state.range(3) != 0) o.Time = std::chrono::nanoseconds(1'767'225'600'000'000'000);
  bed.dns->onDNS(o);  // the row exists from here on
  // As the capture hands ring frames: each message first looked at ahead.
  const bool ahead = state.range(4) != 0;
  for (size_t i = 0; ahead && i <= capture::kAheadFrames; i++) {
    bed.dns->lookAhead(o);
    bed.dns->onDNS(o);
  }
  {
    AllocCount count(state);
    if (ahead) {
      for (auto _ : state) {
        bed.dns->lookAhead(o);
        bed.dns->onDNS(o);
      }
    } else {
      for (auto _ : state) bed.dns->onDNS(o);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnDNS)
    ->ArgNames({"aggregate", "aaaa", "admit", "stamped", "ahead"})
    ->Args({0, 0, 1, 0, 0})
    ->Args({0, 0, 0, 0, 0})
    ->Args({1, 0, 1, 0, 0})
    ->Args({1, 1, 1, 0, 0})
    ->Args({1, 0, 1, 1, 0})
    ->Args({1, 1, 1, 1, 0})
    ->Args({1, 0, 1, 1, 1})
    ->Args({1, 1, 1, 1, 1});

void BM_OnFlow(benchmark::State& state) {
  Bed bed(state.range(0) != 0, true);
  flows::Flow f;
  f.Kind = flows::FlowClosed;
  f.Outbound = true;
  f.Proto = 6;
  f.SrcIP = net::IPAddr::V4(10, 0, 0, 1);
  f.DstIP = net::IPAddr::V4(192, 0, 2, 10);
  f.SrcPort = 40000;
  f.DstPort = 443;
  f.Time = std::chrono::system_clock::now();
  bed.flows->onFlow(f);
  {
    AllocCount count(state);
    for (auto _ : state) bed.flows->onFlow(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnFlow)->Arg(0)->Arg(1)->ArgName("aggregate");

}  // namespace

BENCHMARK_MAIN();
