// Cost of the per-event hot path: decoding one ctnetlink message, and the
// whole way from a received datagram to the flow handler (decoding, the
// hand-over queue, counting, the local-address lookup and the conversion),
// with the heap allocations each event costs. Every allocation made through
// operator new in this binary is counted; the path is expected to make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <unordered_set>
#include <vector>

#include "flows/conntrack.h"
#include "flows/ct_builder.h"
#include "flows/ctnetlink.h"
#include "flows/queue.h"
#include "flows/watcher_peer.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// Out of line, so that no call site sees the malloc behind new and the free
// behind delete together.
[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using flows::testing::BuildCt;
using flows::testing::CtParams;
using flows::testing::WatcherPeer;

std::vector<uint8_t> Destroy(const char* src, const char* dst) {
  CtParams s;
  s.type = flows::testing::CtType(IPCTNL_MSG_CT_DELETE);
  s.flags = 0;
  s.src = src;
  s.dst = dst;
  s.srcPort = 40000;
  s.dstPort = 443;
  s.origBytes = 300;
  s.replyBytes = 900;
  return BuildCt(s);
}

std::unique_ptr<flows::Watcher> DetachedWithLocal() {
  auto w = WatcherPeer::Detached();
  std::unordered_set<net::IPAddr> local;
  for (int i = 0; i < 32; i++) local.insert(net::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(i)));
  local.insert(*net::IPAddr::Parse("192.0.2.1"));
  local.insert(*net::IPAddr::Parse("2001:db8::1"));
  WatcherPeer::ReplaceLocal(*w, std::move(local));
  return w;
}

// The decoder alone, one message.
void BM_DecodeMessage(benchmark::State& state, const char* src, const char* dst) {
  const std::vector<uint8_t> d = Destroy(src, dst);
  uint64_t bytes = 0;
  for (auto _ : state) {
    base::Result<flows::CtEvent> ev = flows::decodeMessage(d.data(), d.size());
    bytes += ev->flow.origBytes;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

// Datagrams as the reader takes them from one drain (`batch` of them), handed
// over through the queue and converted on the other side, as the watcher
// does, but on one thread.
void BM_DatagramToHandler(benchmark::State& state, const char* src, const char* dst) {
  const size_t batchSize = static_cast<size_t>(state.range(0));
  auto w = DetachedWithLocal();
  const std::vector<uint8_t> d = Destroy(src, dst);
  flows::BoundedQueue<flows::CtEvent> queue(flows::kQueueSize);
  std::vector<flows::CtEvent> taken;
  taken.reserve(queue.Capacity());
  std::vector<flows::CtEvent> batch;
  batch.reserve(1024);
  uint64_t bytes = 0;
  const flows::Watcher::Handler handler = [&](const flows::Flow& f) { bytes += f.InputBytes; };
  auto onEvent = [&](const flows::CtEvent& ev) { batch.push_back(ev); };
  auto onError = [](const base::Error&) {};

  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    for (size_t i = 0; i < batchSize; i++) {
      (void)flows::decodeDatagram(d.data(), d.size(), onEvent, onError);
    }
    (void)queue.PushAll(batch.data(), batch.size());
    batch.clear();
    (void)queue.PopAll(&taken);
    for (const flows::CtEvent& ev : taken) {
      if (std::optional<flows::Flow> f = w->convert(ev)) handler(*f);
    }
  }
  const uint64_t allocs = gAllocs.load() - before;
  benchmark::DoNotOptimize(bytes);
  const double events = static_cast<double>(state.iterations() * batchSize);
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["allocs_per_event"] = events > 0 ? allocs / events : 0;
}

BENCHMARK_CAPTURE(BM_DecodeMessage, ipv4, "192.0.2.1", "192.0.2.10");
BENCHMARK_CAPTURE(BM_DecodeMessage, ipv6, "2001:db8::1", "2001:db8::53");
BENCHMARK_CAPTURE(BM_DatagramToHandler, ipv4, "192.0.2.1", "192.0.2.10")->Arg(1)->Arg(200);
BENCHMARK_CAPTURE(BM_DatagramToHandler, ipv6, "2001:db8::1", "2001:db8::53")->Arg(1)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
