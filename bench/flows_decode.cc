// Cost of the per-event hot path: decoding one ctnetlink datagram and
// converting it into a Flow (counting and the local-address lookup included).
#include <benchmark/benchmark.h>

#include "flows/conntrack.h"
#include "flows/ct_builder.h"
#include "flows/ctnetlink.h"
#include "flows/watcher_peer.h"

namespace {

using flows::testing::BuildCt;
using flows::testing::CtParams;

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

void BM_DecodeAndConvert(benchmark::State& state, const char* src, const char* dst) {
  auto w = flows::testing::WatcherPeer::Detached();
  std::unordered_set<net::IPAddr> local;
  for (int i = 0; i < 32; i++) local.insert(net::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(i)));
  local.insert(*net::IPAddr::Parse("192.0.2.1"));
  local.insert(*net::IPAddr::Parse("2001:db8::1"));
  flows::testing::WatcherPeer::ReplaceLocal(*w, std::move(local));
  const std::vector<uint8_t> d = Destroy(src, dst);
  uint64_t bytes = 0;
  for (auto _ : state) {
    (void)flows::decodeDatagram(
        d.data(), d.size(),
        [&](const flows::CtEvent& ev) {
          if (auto f = w->convert(ev)) bytes += f->InputBytes;
        },
        [](base::Error) {});
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_DecodeAndConvert, ipv4, "192.0.2.1", "192.0.2.10");
BENCHMARK_CAPTURE(BM_DecodeAndConvert, ipv6, "2001:db8::1", "2001:db8::53");

}  // namespace

BENCHMARK_MAIN();
