// What compression costs and saves per event: bytes on the wire and CPU time
// for none, gzip and zstd on one fixed mix of flow and DNS events, as the
// agent sends them with aggregation off (one event per connection and DNS
// answer) and on (window summaries), in batches of 500; and delivery
// throughput to a loopback collector with zstd.
//
// The mix is made from a fixed-seed generator that follows the shape of a
// busy web host (a few hundred peers, a few dozen names, mostly TCP 443, a
// tenth of the answers NXDOMAIN), so runs compare like with like.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "event/event.h"
#include "output/batch.h"
#include "output/compress.h"
#include "output/http_sink.h"
#include "output/test_server.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kBatch = 500;

std::vector<event::Event> Mix(bool aggregated, size_t n) {
  std::mt19937_64 rng(42);
  const auto pick = [&](uint64_t k) { return rng() % k; };
  const event::Time t0 = event::Time(std::chrono::seconds(1798900000));
  std::vector<event::Event> v;
  v.reserve(n);
  for (size_t i = 0; i < n; i++) {
    event::Event e;
    const event::Time t = t0 + std::chrono::milliseconds(i * 7 + pick(7));
    e.Stamp("web-01.prod.example.test", "0.5.6", t);
    const bool dns = pick(10) < 4;
    const std::string peer = "198.51." + std::to_string(100 + pick(4)) + "." + std::to_string(pick(250));
    const std::string name = "svc-" + std::to_string(pick(40)) + ".internal.example.test";
    if (!dns) {
      e.outcome = "success";
      e.ip_src_address = "10.20.30.40";
      e.ip_dst_address = peer;
      e.ip_dst_port = pick(10) < 8 ? 443 : static_cast<uint16_t>(1024 + pick(40000));
      e.network_protocol = pick(10) < 9 ? "TCP" : "UDP";
      e.network_direction = "outbound";
      e.network_input_bytes = pick(5000000);
      e.network_output_bytes = pick(200000);
      e.network_bytes = e.network_input_bytes + e.network_output_bytes;
      if (aggregated) {
        e.operation = "network-flow-summary";
        e.event_count = 1 + pick(200);
        e.event_first_seen = event::FormatTime(t - std::chrono::seconds(pick(30)));
        e.event_last_seen = event::FormatTime(t);
        e.event_window_sec = 30;
      } else {
        e.operation = "network-connection-close";
        e.ip_src_port = static_cast<uint16_t>(32768 + pick(28000));
        e.event_duration_ms = static_cast<int64_t>(pick(120000));
      }
    } else {
      e.ip_src_address = "10.20.30.40";
      e.ip_dst_address = "10.0.0.53";
      e.network_protocol = "UDP";
      e.dns_domain = name;
      e.dns_type = pick(3) == 0 ? "AAAA" : "A";
      const bool nx = pick(10) == 0;
      e.dns_rcode = nx ? "NXDOMAIN" : "NOERROR";
      e.dns_flags = "qr,rd,ra";
      if (!nx) e.dns_answers = "203.0.113." + std::to_string(pick(250));
      if (aggregated) {
        e.operation = "dns-summary";
        e.event_count = 1 + pick(50);
        e.event_first_seen = event::FormatTime(t - std::chrono::seconds(pick(30)));
        e.event_last_seen = event::FormatTime(t);
        e.event_window_sec = 30;
      } else {
        e.operation = "dns-query";
        e.outcome = "success";
        e.ip_src_port = static_cast<uint16_t>(32768 + pick(28000));
        e.ip_dst_port = 53;
        e.dns_rtt_us = 200 + pick(30000);
      }
    }
    v.push_back(std::move(e));
  }
  return v;
}

std::vector<output::Batch> Batches(bool aggregated) {
  const auto events = Mix(aggregated, 20 * kBatch);
  std::vector<output::Batch> out(20);
  for (size_t i = 0; i < events.size(); i++) out[i / kBatch].Add(events[i]);
  return out;
}

// Arguments: compression (0 none, 1 gzip, 2 zstd), aggregation (0 off, 1 on).
// cpu_ns_per_event is the compression alone; bytes_per_event what goes on
// the wire, and raw_bytes_per_event the JSON before it.
void BM_CompressBatch(benchmark::State& state) {
  const auto kind = static_cast<output::Compression>(state.range(0));
  const auto batches = Batches(state.range(1) != 0);
  output::Compressor c(kind);
  uint64_t in = 0, out = 0, events = 0;
  size_t i = 0;
  for (auto _ : state) {
    const output::Batch& b = batches[i++ % batches.size()];
    auto r = c.Compress(b.body());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->data());
    in += b.body().size();
    out += kind == output::Compression::kNone ? b.body().size() : r->size();
    events += b.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["bytes_per_event"] = static_cast<double>(out) / static_cast<double>(events);
  state.counters["raw_bytes_per_event"] = static_cast<double>(in) / static_cast<double>(events);
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
  state.counters["cpu_ns_per_event"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompressBatch)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"compression", "aggregated"})
    ->Unit(benchmark::kMicrosecond);

// Whole requests to a loopback collector that only counts them, one batch of
// 500 per request, with the given compression.
void BM_DeliverToLoopback(benchmark::State& state) {
  output::HTTPOptions o;
  o.Compress = static_cast<output::Compression>(state.range(0));
  const auto batches = Batches(false);
  output::testing::TestServer::Options so;
  so.record = false;
  output::testing::TestServer srv(so);
  auto sink = output::NewHTTPSink(srv.url("/ingest"), "tok", 10s, {}, o);
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  uint64_t events = 0;
  size_t i = 0;
  for (auto _ : state) {
    const output::Batch& b = batches[i++ % batches.size()];
    if (auto st = (*sink)->DeliverBatch(b); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    events += b.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_DeliverToLoopback)->Arg(0)->Arg(2)->ArgName("compression")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
