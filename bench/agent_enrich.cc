// Cost of the DNS enrichment per captured DNS packet, beside the work the
// agent's DNS handler does for that packet anyway: parse and orient, then
// either count it in the aggregator (aggregate:1, the default setting) or
// build the "dns-query" event and encode it as the writer does (aggregate:0).
// enrich:0 is every enrichment off, 1 names and lookup health on, 2 names
// only, 3 health only: the ratio to enrich:0 is the rise in the handler's CPU
// per DNS packet (the kernel's share and the delivery's, the same in both,
// come on top). Packets alternate query and response, each query answered,
// from a spread of client ports so that the pending table holds realistic
// keys; responses carry a CNAME and two addresses, their owners spelled out
// (compressed:0) or compressed as servers send them (compressed:1). In
// BM_DnsPacketOneAddress every response is one A record giving the same
// address whatever the name, as the side-by-side harness's resolver answers
// (every name asked then renames one (client, address) pair). Time per
// 100 000 packets: the time per packet times 1e5.
//
// Instructions per packet, steadier than time on a shared machine, come from
// callgrind counting only the per-packet function: bench/enrich_cost.sh runs
// it for each case and prints the ratios to the case with everything off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/flow_names.h"
#include "agent/lookup_health.h"
#include "agg/aggregator.h"
#include "capture/decode.h"
#include "config/config.h"
#include "event/event.h"
#include "net/ip.h"
#include "output/text_queue.h"

namespace {

// Takes each event as the writer's producers do (encoded, or as the text the
// handler wrote, into the thread's text chunk), then drops the text.
class EncodingQueue final : public agent::EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override { Encode(*e); }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override { Encode(*e); }
  bool TakesText() const override { return true; }
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w) override {
    const output::Text t = output::WriteText(w);
    benchmark::DoNotOptimize(t.view().data());
    output::ReleaseText(t);
  }

 private:
  static void Encode(const event::Event& e) {
    const output::Text t = output::EncodeText(e);
    benchmark::DoNotOptimize(t.view().data());
    output::ReleaseText(t);
  }
};

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

enum class Shape { kSpelledOut, kCompressed, kOneAddress };

// www<n>.example.test A, and its response: one CNAME and two addresses, or
// (kOneAddress) the address 203.0.113.7 alone.
std::vector<uint8_t> Message(uint16_t id, bool response, int n, Shape shape) {
  const bool compressed = shape != Shape::kSpelledOut;
  std::vector<uint8_t> b;
  Put16(b, id);
  Put16(b, response ? 0x8180 : 0x0100);
  Put16(b, 1);
  Put16(b, !response ? 0 : shape == Shape::kOneAddress ? 1 : 3);
  Put16(b, 0);
  Put16(b, 0);
  const std::string label = "www" + std::to_string(n);
  b.push_back(static_cast<uint8_t>(label.size()));
  b.insert(b.end(), label.begin(), label.end());
  for (const char* l : {"example", "test"}) {
    b.push_back(static_cast<uint8_t>(std::char_traits<char>::length(l)));
    b.insert(b.end(), l, l + std::char_traits<char>::length(l));
  }
  b.push_back(0);
  Put16(b, 1);
  Put16(b, 1);
  if (!response) return b;
  // CNAME to edge.cdn.test, then two A records owned by it: their owner
  // spelled out, or (compressed) one pointer to the CNAME's target, as
  // servers send it.
  const auto rr = [&b](uint16_t type, const std::vector<uint8_t>& owner,
                       const std::vector<uint8_t>& data) {
    b.insert(b.end(), owner.begin(), owner.end());
    Put16(b, type);
    Put16(b, 1);
    Put16(b, 0);
    Put16(b, 300);
    Put16(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  if (shape == Shape::kOneAddress) {
    rr(1, {0xc0, 12}, {203, 0, 113, 7});
    return b;
  }
  const std::vector<uint8_t> edge = {4, 'e', 'd', 'g', 'e', 3, 'c', 'd', 'n', 4, 't', 'e', 's', 't', 0};
  const auto target = static_cast<uint16_t>(b.size() + 12);  // past the CNAME's fixed part
  rr(5, {0xc0, 12}, edge);
  const std::vector<uint8_t> owner =
      compressed ? std::vector<uint8_t>{static_cast<uint8_t>(0xc0 | (target >> 8)),
                                        static_cast<uint8_t>(target)}
                 : edge;
  rr(1, owner, {203, 0, 113, static_cast<uint8_t>(n)});
  rr(1, owner, {203, 0, 113, static_cast<uint8_t>(n + 1)});
  return b;
}

// The agent's DNS handler on one packet, as a capture thread calls it. Out
// of line so that callgrind can count it alone.
[[gnu::noinline]] void HandlePacket(agent::DNSHandler& h, const capture::Observation& o) {
  h.onDNS(o);
}

void RunPackets(benchmark::State& state, int64_t which, bool aggregate, Shape shape) {
  EncodingQueue q;
  char path[] = "/tmp/fw-bench-enrich-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  {
    std::ofstream f(path);
    f << "host_name: bench\noutput:\n  mode: stdout\nlimits:\n  max_events_per_sec: 0\n"
      << "aggregate:\n  enabled: " << (aggregate ? "true" : "false") << "\n";
  }
  auto c = config::Load(path);
  ::unlink(path);
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return;
  }
  const agent::ConfigStore store(std::make_shared<const config::Config>(std::move(*c)), path);
  agg::Aggregator aggr(1 << 20, std::chrono::seconds(30));
  agent::DNSHandler handler(store, q, aggr, "1.0");
  std::optional<agent::FlowNames> names;
  std::optional<agent::LookupHealth> health;
  if (which == 1 || which == 2) handler.setNames(&names.emplace(agent::FlowNamesOptions{}, q));
  if (which == 1 || which == 3) handler.setHealth(&health.emplace(agent::LookupHealthOptions{}));
  const net::IPAddr client = *net::IPAddr::Parse("10.0.0.5");
  const net::IPAddr server = *net::IPAddr::Parse("10.0.0.53");
  // 256 exchanges, replayed: each query is answered before it recurs.
  std::vector<capture::Observation> packets;
  for (int i = 0; i < 256; i++) {
    const auto port = static_cast<uint16_t>(30000 + i);
    for (bool resp : {false, true}) {
      capture::Observation o;
      o.SrcIP = resp ? server : client;
      o.DstIP = resp ? client : server;
      o.SrcPort = resp ? 53 : port;
      o.DstPort = resp ? port : 53;
      o.Payload = Message(static_cast<uint16_t>(i * 7 + 1), resp, i % 200, shape);
      packets.push_back(std::move(o));
    }
  }
  size_t i = 0;
  int64_t t = 1'700'000'000'000'000'000;
  for (auto _ : state) {
    capture::Observation& o = packets[i];
    i = (i + 1) % packets.size();
    t += 100'000;  // 100 us between packets
    o.Time = std::chrono::nanoseconds(t);
    HandlePacket(handler, o);
  }
}
void BM_DnsPacket(benchmark::State& state) {
  RunPackets(state, state.range(0), state.range(1) != 0,
             state.range(2) != 0 ? Shape::kCompressed : Shape::kSpelledOut);
}
BENCHMARK(BM_DnsPacket)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}})
    ->ArgNames({"enrich", "aggregate", "compressed"});

void BM_DnsPacketOneAddress(benchmark::State& state) {
  RunPackets(state, state.range(0), state.range(1) != 0, Shape::kOneAddress);
}
BENCHMARK(BM_DnsPacketOneAddress)
    ->ArgsProduct({{0, 1, 2, 3}, {1}})
    ->ArgNames({"enrich", "aggregate"});

}  // namespace

BENCHMARK_MAIN();
