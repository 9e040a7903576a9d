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

// The domains of n AAAA rows of one client, and a key for each, in the
// order made or shuffled; `longNames` makes them longer than a row's slot
// holds (the table keeps those rows).
struct DNSKeys {
  explicit DNSKeys(size_t n, bool shuffled = false, bool longNames = false) {
    for (size_t i = 0; i < n; i++) {
      domains.push_back((longNames ? "a-longer-label-for-the-table." : "") + std::string("host-") +
                        std::to_string(i) + ".internal.example.test");
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (const std::string& d : domains) made.push_back(agg::DNSKeyRef{client, d, 28});
    for (const size_t i : order) keys.push_back(agg::DNSKeyRef{client, domains[i], 28});
  }
  size_t size() const { return keys.size(); }
  const agg::DNSKeyRef& operator[](size_t i) const { return keys[i]; }
  const net::IPAddr client = net::IPAddr::V4(10, 0, 0, 5);
  std::vector<std::string> domains;
  std::vector<agg::DNSKeyRef> made;  // in the order made
  std::vector<agg::DNSKeyRef> keys;
};

// What a response with one IPv6 address and its query tell a row.
const dnsparse::Answer kAnswer = dnsparse::Answer::Of(*net::IPAddr::Parse("2001:db8::1"));
const agg::DNSValues kResponse{std::span<const dnsparse::Answer>(&kAnswer, 1), 0, 0x8180};
const agg::DNSValues kQuery{{}, std::nullopt, 0x0100};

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
  // warmed), 0 in the order they were made; range(2) 1 gives names too long
  // for a row's slot.
  agg::Aggregator a(20000, 30s);
  const DNSKeys keys(static_cast<size_t>(state.range(0)), state.range(1) != 0,
                     state.range(2) != 0);
  for (const auto& k : keys.made) a.AddDNS(k, kResponse, {});
  size_t i = 0;
  const agg::Time t = std::chrono::system_clock::now();
  for (auto _ : state) {
    // Alternating query (empty texts) and response, as a client and its
    // resolver produce them.
    if (i & 1) {
      a.AddDNS(keys[i], kResponse, t);
    } else {
      a.AddDNS(keys[i], kQuery, t);
    }
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddDNSExisting)
    ->Args({1000, 0, 0})
    ->Args({12000, 1, 0})
    ->Args({12000, 1, 1})
    ->ArgNames({"rows", "shuffled", "long"});

void BM_AddDNSNew(benchmark::State& state) {
  agg::Aggregator a(20000, 30s);
  const DNSKeys keys(20000);
  size_t i = 0;
  const agg::Time t = std::chrono::system_clock::now();
  for (auto _ : state) {
    a.AddDNS(keys[i], kQuery, t);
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
  const DNSKeys dkeys(5000);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < fkeys.size(); i++) a.AddFlow(fkeys[i], 0, 0, agg::Time{} + i * 1ms);
    for (const auto& k : dkeys.keys) a.AddDNS(k, kQuery, {});
    state.ResumeTiming();
    benchmark::DoNotOptimize(a.Drain(false));
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_DrainFull);

}  // namespace

BENCHMARK_MAIN();
