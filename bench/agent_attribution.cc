// What attribution adds to the flow handler per connection (no privilege
// needed): the handler fed a NEW and a DESTROY record of a loopback TCP
// connection that the benchmark holds open, with attribution off and on,
// aggregation off (one event per record, built and dropped) and on (one
// summary row). The difference between the pairs is the added CPU per
// attributed connection: one socket-diagnostics round trip on NEW, a cache
// read on DESTROY, the owner copied into the event or the row key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/attribution.h"
#include "agent/config_store.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agg/aggregator.h"
#include "base/fd.h"
#include "config/config.h"
#include "flows/flow.h"

namespace {

class DropQueue final : public agent::EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override { benchmark::DoNotOptimize(e.get()); }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override { Enqueue(std::move(e)); }
};

struct Held {
  base::UniqueFd listener, client, server;
  uint16_t clientPort = 0, serverPort = 0;
  bool ok = false;

  Held() {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    serverPort = ntohs(a.sin_port);
    client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || connect(client.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    server.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in c{};
    len = sizeof c;
    if (!server || getsockname(client.get(), reinterpret_cast<sockaddr*>(&c), &len) != 0) return;
    clientPort = ntohs(c.sin_port);
    ok = true;
  }
};

// args: attribution on (1) or off (0); aggregation on (1) or off (0).
void BM_FlowNewAndDestroy(benchmark::State& state) {
  const bool attributed = state.range(0) != 0;
  const bool aggregate = state.range(1) != 0;
  Held h;
  if (!h.ok) {
    state.SkipWithError("no loopback connection");
    return;
  }
  auto c = config::LoadBytes(std::string("output:\n  mode: stdout\nexclude:\n  cidrs: []\n") +
                             "aggregate:\n  enabled: " + (aggregate ? "true" : "false") + "\n");
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  agent::ConfigStore store(std::make_shared<const config::Config>(std::move(*c)), "");
  DropQueue q;
  agg::Aggregator aggr(1000000, std::chrono::seconds(30));
  std::unique_ptr<agent::Attribution> at;
  if (attributed) {
    auto a = attrib::Attributor::Open();
    if (!a) {
      state.SkipWithError(a.error().text().c_str());
      return;
    }
    at = std::make_unique<agent::Attribution>(std::move(*a), nullptr);
  }
  agent::FlowHandler handler(store, q, aggr, "b", true, at.get());
  flows::Flow f;
  f.Outbound = true;
  f.Proto = IPPROTO_TCP;
  f.SrcIP = net::IPAddr::V4(127, 0, 0, 1);
  f.SrcPort = h.clientPort;
  f.DstIP = f.SrcIP;
  f.DstPort = h.serverPort;
  f.Time = std::chrono::system_clock::now();
  for (auto _ : state) {
    f.Kind = flows::FlowNew;
    handler.onFlow(f);
    f.Kind = flows::FlowClosed;
    handler.onFlow(f);
  }
  if (at) {
    const agent::Attribution::Counts n = at->counts();
    state.counters["hit_rate"] = n.lookups ? static_cast<double>(n.hits) / n.lookups : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowNewAndDestroy)
    ->ArgNames({"attrib", "aggregate"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

}  // namespace
BENCHMARK_MAIN();
