// Cost of one add on the aggregator's hot path: on an existing row (the
// common case: the same connection keys recur within a window) and on a new
// row (a node insertion, plus a destination-set insertion for flows).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "agg/aggregator.h"

namespace {

using namespace std::chrono_literals;

std::vector<agg::FlowKey> FlowKeys(size_t n) {
  std::vector<agg::FlowKey> v;
  for (size_t i = 0; i < n; i++) {
    const uint8_t b[4] = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i)};
    v.push_back(agg::FlowKey{"outbound", "TCP", net::IPAddr::V4(10, 0, 0, 5),
                             net::IPAddr::FromV4Bytes(b), 443, {}, {}});
  }
  return v;
}

std::vector<agg::DNSKey> DNSKeys(size_t n) {
  std::vector<agg::DNSKey> v;
  for (size_t i = 0; i < n; i++) {
    v.push_back(agg::DNSKey{net::IPAddr::V4(10, 0, 0, 5),
                            "host-" + std::to_string(i) + ".internal.example.test", "AAAA"});
  }
  return v;
}

void BM_AddFlowExisting(benchmark::State& state) {
  agg::Aggregator a(20000, 30s);
  const auto keys = FlowKeys(1000);
  for (const auto& k : keys) a.AddFlow(k, 0, 0, {});
  size_t i = 0;
  const agg::Time t = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.AddFlow(keys[i], 100, 2000, t));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddFlowExisting);

// Every add is a new row and a new destination; the window is drained every
// 20000 rows (outside the timing) like an overflowing table would be.
void BM_AddFlowNew(benchmark::State& state) {
  agg::Aggregator a(20000, 30s);
  const auto keys = FlowKeys(20000);
  size_t i = 0;
  const agg::Time t = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.AddFlow(keys[i], 0, 0, t));
    if (++i == keys.size()) {
      i = 0;
      state.PauseTiming();
      benchmark::DoNotOptimize(a.Drain(true));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddFlowNew);

void BM_AddDNSExisting(benchmark::State& state) {
  // range(0) rows; range(1) 1 visits them in a shuffled order, as a busy
  // resolver's clients ask (each add then misses the caches the last one
  // warmed), 0 in the order they were made.
  agg::Aggregator a(20000, 30s);
  auto keys = DNSKeys(static_cast<size_t>(state.range(0)));
  for (const auto& k : keys) a.AddDNS(k, "2001:db8::1", "NOERROR", "qr,rd,ra", {});
  if (state.range(1) != 0) std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  size_t i = 0;
  const agg::Time t = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Alternating query (empty texts) and response, as a client and its
    // resolver produce them.
    if (i & 1) {
      a.AddDNS(keys[i], "2001:db8::1", "NOERROR", "qr,rd,ra", t);
    } else {
      a.AddDNS(keys[i], "", "", "rd", t);
    }
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddDNSExisting)
    ->Args({1000, 0})
    ->Args({12000, 1})
    ->ArgNames({"rows", "shuffled"});

void BM_AddDNSNew(benchmark::State& state) {
  agg::Aggregator a(20000, 30s);
  const auto keys = DNSKeys(20000);
  size_t i = 0;
  const agg::Time t = std::chrono::system_clock::now();
  for (auto _ : state) {
    a.AddDNS(keys[i], "", "", "rd", t);
    if (++i == keys.size()) {
      i = 0;
      state.PauseTiming();
      benchmark::DoNotOptimize(a.Drain(true));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddDNSNew);

// One window's drain of a full table: copy out and sort 20000 rows.
void BM_DrainFull(benchmark::State& state) {
  agg::Aggregator a(20000, 30s);
  const auto fkeys = FlowKeys(15000);
  const auto dkeys = DNSKeys(5000);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < fkeys.size(); i++) a.AddFlow(fkeys[i], 0, 0, agg::Time{} + i * 1ms);
    for (const auto& k : dkeys) a.AddDNS(k, "", "", "rd", {});
    state.ResumeTiming();
    benchmark::DoNotOptimize(a.Drain(false));
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_DrainFull);

}  // namespace

BENCHMARK_MAIN();
