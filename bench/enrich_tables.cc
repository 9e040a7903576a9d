// Cost and memory of the enrichment tables: name-table lookups and
// observations (with the number of heap allocations each one makes, counted by
// replacing operator new in this binary only), the table's memory at its
// bound, lookup matching in the health table, the histogram, the answer walk
// and TCP reassembly.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dnsparse/dnsparse.h"
#include "dnsparse/answers.h"
#include "enrich/dns_health.h"
#include "enrich/latency_histogram.h"
#include "enrich/name_table.h"
#include "capture/tcp_reassembler.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
std::atomic<int64_t> gLiveBytes{0};

// Out of line so that the compiler does not pair the free below with the
// new-expressions it inlines the replacement into (a false mismatch warning).
[[gnu::noinline]] void releaseBlock(void* p) {
  gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) releaseBlock(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace std::chrono_literals;

net::IPAddr V4(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return net::IPAddr::FromV4Bytes(b);
}

constexpr enrich::Time kT0{1'000'000'000'000};

// Fills a table the way a busy host would: 50 clients, each response giving
// two addresses for one name of typical length.
void Fill(enrich::NameTable& t, size_t pairs) {
  for (size_t i = 0; i < pairs / 2; i++) {
    const std::vector<dnsparse::KeyedAnswer> ans{{V4(0xC6120000u + 2 * i), 300},
                                                 {V4(0xC6120000u + 2 * i + 1), 300}};
    t.Observe(V4(0x0A000001u + i % 50), "host-" + std::to_string(i) + ".service.example.com", ans,
              kT0);
  }
}

// One full table shared by every benchmark thread (built on first use), so
// that the two-thread run measures lookups contending for its lock.
enrich::NameTable& FullTable() {
  static enrich::NameTable* t = [] {
    auto* p = new enrich::NameTable();
    Fill(*p, 100000);
    return p;
  }();
  return *t;
}

void BM_NameLookupKnown(benchmark::State& state) {
  enrich::NameTable& t = FullTable();
  std::vector<std::pair<net::IPAddr, net::IPAddr>> keys;
  for (size_t i = 0; i < 4096; i++) {
    const size_t j = (i * 7919 + static_cast<size_t>(state.thread_index()) * 13) % 50000;
    keys.emplace_back(V4(0x0A000001u + j % 50), V4(0xC6120000u + 2 * j));
  }
  size_t i = 0;
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    auto n = t.Lookup(keys[i].first, keys[i].second, kT0 + 1s);
    benchmark::DoNotOptimize(n);
    if (++i == keys.size()) i = 0;
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameLookupKnown);
BENCHMARK(BM_NameLookupKnown)->Threads(2);

void BM_NameLookupMiss(benchmark::State& state) {
  enrich::NameTable t;
  Fill(t, 100000);
  uint32_t i = 0;
  const net::IPAddr client = V4(0x0A000001u);
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Lookup(client, V4(0xCB000000u + (i++ & 4095)), kT0 + 1s));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameLookupMiss);

// The same answer seen again (a client re-resolving a cached name): no
// allocation, the stored name is kept.
void BM_NameObserveKnown(benchmark::State& state) {
  enrich::NameTable t;
  Fill(t, 100000);
  const std::string name = "host-12.service.example.com";
  const std::vector<dnsparse::KeyedAnswer> ans{{V4(0xC6120000u + 24), 300},
                                               {V4(0xC6120000u + 25), 300}};
  const net::IPAddr client = V4(0x0A000001u + 12);
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) t.Observe(client, name, ans, kT0 + 1s);
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameObserveKnown);

// Every observation a new pair in a full table: one eviction each; the name
// goes into the evicted pair's slot (no allocation).
void BM_NameObserveNewAtBound(benchmark::State& state) {
  enrich::NameTable t;
  Fill(t, 100000);
  const std::string name = "fresh.service.example.com";
  uint32_t i = 0;
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    const dnsparse::KeyedAnswer a{V4(0x64000000u + i++), 60};
    t.Observe(V4(0x0A000001u), name, {&a, 1}, kT0 + 1s);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameObserveNewAtBound);

// One address answered for another name on every response, as a resolver
// that gives many names one address (a CDN, a sinkhole, the side-by-side
// harness's dnsmasq) does: the pair's name is rewritten in its slot, with no
// allocation whatever the name's length.
void BM_NameObserveRenamed(benchmark::State& state) {
  enrich::NameTable t;
  Fill(t, 100000);
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < 64; i++) {
    std::string n = "h" + std::to_string(i) + ".";
    n += std::string(len - std::min(len, n.size() + 5), 'x') + ".test";
    names.push_back(n);
  }
  const dnsparse::KeyedAnswer a{V4(0xCB007107u), 60};
  const net::IPAddr client = V4(0x0A000001u);
  size_t i = 0;
  t.Observe(client, names[0], {&a, 1}, kT0);
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    t.Observe(client, names[i], {&a, 1}, kT0 + 1s);
    if (++i == names.size()) i = 0;
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameObserveRenamed)->Arg(17)->Arg(100);

// Memory of a table filled to its bound: what the table counts as its own
// per entry (slots with their inline names, index, long names' blocks), and
// everything the heap holds for it per entry and in total.
void BM_NameTableMemoryAtBound(benchmark::State& state) {
  const size_t bound = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const int64_t before = gLiveBytes.load();
    auto t = std::make_unique<enrich::NameTable>(enrich::NameTableOptions{.MaxEntries = bound});
    Fill(*t, bound * 2);  // twice the bound: the table stays at it
    const int64_t total = gLiveBytes.load() - before;
    state.counters["entries"] = static_cast<double>(t->Size());
    state.counters["table_bytes_per_entry"] =
        static_cast<double>(t->FootprintBytes()) / static_cast<double>(t->Size());
    state.counters["total_bytes_per_entry"] =
        static_cast<double>(total) / static_cast<double>(t->Size());
    state.counters["total_MiB"] = static_cast<double>(total) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_NameTableMemoryAtBound)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HealthQueryResponse(benchmark::State& state) {
  enrich::DNSHealth h;
  enrich::QueryKey k{V4(0x0A000005u), 40000, V4(0x0A000035u), 53, 0, "host-1.service.example.com",
                     1, 1, {}};
  enrich::Time t = kT0;
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    k.ID++;
    k.ClientPort = static_cast<uint16_t>(40000 + (k.ID & 1023));
    h.OnQuery(k, t);
    t += 1ms;
    benchmark::DoNotOptimize(h.OnResponse(k, 0, t));
  }
  state.counters["allocs_per_pair"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthQueryResponse);

// Memory of the health table with its pending table full (a query flood)
// and its pairs all present.
void BM_HealthMemoryAtBound(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t before = gLiveBytes.load();
    auto h = std::make_unique<enrich::DNSHealth>();
    const enrich::DNSHealthOptions o;
    enrich::QueryKey k{V4(0x0A000005u), 40000, V4(0x0A000035u), 53, 0,
                       "host-1.service.example.com", 1, 1, {}};
    for (size_t i = 0; i < o.MaxPending + 100; i++) {
      k.ID = static_cast<uint16_t>(i);
      k.ClientPort = static_cast<uint16_t>(1024 + i / 65536);
      k.Server = V4(0x0A000100u + static_cast<uint32_t>(i % o.MaxPairs));
      (void)h->OnQuery(k, kT0);
    }
    const int64_t total = gLiveBytes.load() - before;
    const enrich::DNSHealthStats s = h->Stats();
    state.counters["pending"] = static_cast<double>(s.Pending);
    state.counters["pairs"] = static_cast<double>(s.Pairs);
    state.counters["refused"] = static_cast<double>(s.PendingRefused);
    state.counters["total_MiB"] = static_cast<double>(total) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_HealthMemoryAtBound)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HistogramRecord(benchmark::State& state) {
  enrich::LatencyHistogram h;
  uint64_t v = 12345;
  for (auto _ : state) {
    v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    h.Record((v >> 40) & 0xFFFFF);
  }
  benchmark::DoNotOptimize(h.Quantile(0.95));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecord);

std::vector<uint8_t> Response() {
  // www.example.com -> CNAME edge.cdn.net -> two A records.
  return {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a',
          'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1, 0xC0, 12, 0, 5, 0, 1, 0, 0,
          1, 44, 0, 14, 4, 'e', 'd', 'g', 'e', 3, 'c', 'd', 'n', 3, 'n', 'e', 't', 0, 0xC0,
          45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1, 0xC0, 45, 0, 1, 0, 1, 0, 0, 0, 60,
          0, 4, 192, 0, 2, 2};
}

void BM_WalkAnswers(benchmark::State& state) {
  const std::vector<uint8_t> msg = Response();
  // The walk starts from the parse the DNS handler has already made.
  const dnsparse::Message m = *dnsparse::Parse(msg);
  dnsparse::Answers a;
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    dnsparse::WalkAnswers(msg, m, a);
    benchmark::DoNotOptimize(a);
  }
  if (a.Keys().size() != 2) state.SkipWithError("walk found no addresses");
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkAnswers);

// One response message per segment on a long-lived connection, as a resolver
// answering pipelined queries sends them.
void BM_TCPReassembleInOrder(benchmark::State& state) {
  capture::TCPDNSReassembler r;
  std::vector<uint8_t> seg = Response();
  const uint16_t n = static_cast<uint16_t>(seg.size());
  seg.insert(seg.begin(), {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  const capture::TCPTuple tuple{V4(0x0A000035u), 53, V4(0x0A000005u), 40000};
  uint32_t seq = 1;
  (void)r.Add({tuple, 0, capture::kTCPSyn, {}}, kT0);
  for (auto _ : state) {
    auto out = r.Add({tuple, seq, 0, seg}, kT0);
    benchmark::DoNotOptimize(out);
    seq += static_cast<uint32_t>(seg.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(seg.size()));
}
BENCHMARK(BM_TCPReassembleInOrder);

}  // namespace

BENCHMARK_MAIN();
