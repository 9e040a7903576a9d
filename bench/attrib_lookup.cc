// CPU per attribution lookup on the real kernel (root; run by hand or with
// `make bench`). In a private network namespace, a server process in one
// test cgroup and a client process in another hold 256 loopback TCP
// connections; the benchmarks time what the flow path adds per event:
//   LookupOutbound/Inbound  a connection's first lookup (socket diagnostics
//                           round trip, cgroup already known): per NEW event
//   LookupMany/N            N connections in one round trip (a burst; the
//                           test helper's batch, not an agent path)
//   SockDiagFind            the kernel round trip alone (the floor)
//   LookupMiss              the same for a socket that is gone
//   Cached                  the owner kept for a known tuple: per DESTROY
//   CgroupWalk/N            a cold cgroup id in a hierarchy with N extra
//                           cgroups: one call's share of the walk (at most
//                           MaxDirsPerCall directories; once per new cgroup)
//   UDPPortDump             lookup by local UDP port alone (filtered dump)
// Without root or a writable cgroup v2 mount every benchmark is skipped
// with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "attrib/attributor.h"
#include "attrib/batch_lookup.h"
#include "attrib/kernel_util.h"

namespace {

using attrib::testing::Child;
using attrib::testing::Report;

constexpr int kConns = 256;

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) _exit(97);
  return ntohs(a.sin_port);
}

sockaddr_in Lo(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

attrib::Tuple TCPTuple(uint16_t local, uint16_t remote) {
  attrib::Tuple t;
  t.family = AF_INET;
  t.proto = IPPROTO_TCP;
  t.localPort = local;
  t.remotePort = remote;
  t.localAddr = {127, 0, 0, 1};
  t.remoteAddr = {127, 0, 0, 1};
  return t;
}

struct Bed {
  std::string error;
  std::string root;
  std::optional<attrib::testing::TestCgroups> cgroups;
  std::optional<Child> server, client;
  uint16_t serverPort = 0;
  uint16_t udpPort = 0;
  std::vector<uint16_t> clientPorts;
  std::unique_ptr<attrib::Attributor> at;
  std::optional<attrib::testing::BatchLookup> batch;
};

Bed* theBed = nullptr;

Bed& TheBed() {
  if (theBed) return *theBed;
  theBed = [] {
    auto* b = new Bed;
    auto fail = [b](std::string e) {
      b->error = std::move(e);
      return b;
    };
    if (geteuid() != 0) return fail("needs root");
    auto mp = attrib::findCgroup2Mount();
    if (!mp) return fail(mp.error().text());
    b->root = *mp;
    if (auto st = attrib::testing::EnterFreshNetns(); !st) return fail(st.error().text());
    auto cg = attrib::testing::TestCgroups::Create(b->root);
    if (!cg) return fail("cgroup v2 not writable: " + cg.error().text());
    b->cgroups.emplace(std::move(*cg));
    auto da = b->cgroups->Add("fwbench-a.service");
    auto db = b->cgroups->Add("fwbench-b.service");
    if (!da || !db) return fail("cgroup set-up failed");
    auto s = Child::Spawn(*da, -1, [](int r, int rel) {
      const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Lo(0);
      if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1024) != 0) _exit(92);
      const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(92);
      Report(r, PortOf(l));
      Report(r, PortOf(u));
      for (;;) {
        pollfd p[2] = {{l, POLLIN, 0}, {rel, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) _exit(0);
        if (p[0].revents & POLLIN) (void)accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      }
    });
    if (!s) return fail(s.error().text());
    b->server.emplace(std::move(*s));
    auto sp = b->server->Read();
    auto up = b->server->Read();
    if (!sp || !up) return fail("server did not start");
    b->serverPort = static_cast<uint16_t>(*sp);
    b->udpPort = static_cast<uint16_t>(*up);
    const uint16_t port = b->serverPort, uport = b->udpPort;
    auto c = Child::Spawn(*db, 65534, [port, uport](int r, int) {
      for (int i = 0; i < kConns; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Lo(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(93);
        Report(r, PortOf(fd));
      }
      const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Lo(uport);
      if (sendto(u, "q", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1) _exit(94);
      Report(r, PortOf(u));
    });
    if (!c) return fail(c.error().text());
    b->client.emplace(std::move(*c));
    for (int i = 0; i <= kConns; i++) {
      auto p = b->client->Read();
      if (!p) return fail("client did not connect");
      b->clientPorts.push_back(static_cast<uint16_t>(*p));
    }
    attrib::Attributor::Options o;
    o.Cgroup.Root = b->root;
    auto at = attrib::Attributor::Open(o);
    if (!at) return fail(at.error().text());
    b->at = std::move(*at);
    auto batch = attrib::testing::BatchLookup::Open(o.Diag, o.Cgroup);
    if (!batch) return fail(batch.error().text());
    b->batch.emplace(std::move(*batch));
    return b;
  }();
  return *theBed;
}

bool Ready(benchmark::State& state) {
  Bed& b = TheBed();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return false;
  }
  return true;
}

void BM_LookupOutbound(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  size_t i = 0;
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    const auto o = b.at->Lookup(TCPTuple(b.clientPorts[i++ % kConns], b.serverPort),
                                attrib::Direction::kOutbound);
    found += o.has_value();
  }
  if (found != state.iterations()) state.SkipWithError("a lookup missed");
}
BENCHMARK(BM_LookupOutbound);

void BM_LookupInbound(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  size_t i = 0;
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    const auto o = b.at->Lookup(TCPTuple(b.serverPort, b.clientPorts[i++ % kConns]),
                                attrib::Direction::kInbound);
    found += o.has_value();
  }
  if (found != state.iterations()) state.SkipWithError("a lookup missed");
}
BENCHMARK(BM_LookupInbound);

// Lookups of `range(0)` connections in one round trip; the time shown is
// per batch, items/s per connection.
void BM_LookupMany(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<attrib::testing::BatchLookup::Query> qs(n);
  std::vector<std::optional<attrib::Owner>> out(n);
  size_t i = 0;
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    for (auto& q : qs) q = {TCPTuple(b.clientPorts[i++ % kConns], b.serverPort), attrib::Direction::kOutbound};
    b.batch->LookupMany(qs, out);
    for (const auto& o : out) found += o.has_value();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  if (found != state.iterations() * static_cast<int64_t>(n)) state.SkipWithError("a lookup missed");
}
BENCHMARK(BM_LookupMany)->Arg(8)->Arg(32);

// The kernel round trip alone, without naming or caching (the floor).
void BM_SockDiagFind(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  auto d = attrib::SockDiag::Open();
  if (!d) {
    state.SkipWithError(d.error().text().c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        d->Find(TCPTuple(b.clientPorts[i++ % kConns], b.serverPort), attrib::Direction::kOutbound));
  }
}
BENCHMARK(BM_SockDiagFind);

void BM_LookupMiss(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.at->Lookup(TCPTuple(9, b.serverPort), attrib::Direction::kOutbound));
  }
}
BENCHMARK(BM_LookupMiss);

void BM_Cached(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  for (int i = 0; i < kConns; i++) {
    (void)b.at->Lookup(TCPTuple(b.clientPorts[i], b.serverPort), attrib::Direction::kOutbound);
  }
  size_t i = 0;
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    found += b.at->Cached(TCPTuple(b.clientPorts[i++ % kConns], b.serverPort)).has_value();
  }
  if (found != state.iterations()) state.SkipWithError("a cache entry was missing");
}
BENCHMARK(BM_Cached);

void BM_UDPPortDump(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  benchmark::IterationCount found = 0;
  for (auto _ : state) found += b.at->LookupUDPPort(AF_INET, b.clientPorts[kConns]).has_value();
  if (found != state.iterations()) state.SkipWithError("a lookup missed");
}
BENCHMARK(BM_UDPPortDump);

// A cold cgroup id: every iteration walks the hierarchy (the machine's own
// plus `range(0)` extra cgroups made for the run) as far as one call may.
void BM_CgroupWalk(benchmark::State& state) {
  if (!Ready(state)) return;
  Bed& b = TheBed();
  auto extra = attrib::testing::TestCgroups::Create(b.root);
  if (!extra) {
    state.SkipWithError(extra.error().text().c_str());
    return;
  }
  for (int i = 0; i < state.range(0); i++) {
    if (!extra->Add("fwbench-" + std::to_string(i) + ".service")) {
      state.SkipWithError("cgroup set-up failed");
      return;
    }
  }
  attrib::CgroupResolver::Options o;
  o.Root = b.root;
  o.MinWalkInterval = std::chrono::milliseconds(0);
  o.UnknownFor = std::chrono::milliseconds(0);
  attrib::CgroupResolver r(o);
  for (auto _ : state) benchmark::DoNotOptimize(r.Resolve(~0ull));
  state.counters["cgroups"] = static_cast<double>(r.size());
}
BENCHMARK(BM_CgroupWalk)->Arg(0)->Arg(500);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Children leave first: their cgroups can only go once empty.
  if (theBed) {
    theBed->at.reset();
    theBed->batch.reset();
    theBed->client.reset();
    theBed->server.reset();
    theBed->cgroups.reset();
    delete theBed;
  }
  return 0;
}
