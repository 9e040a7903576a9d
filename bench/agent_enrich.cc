// Cost of the DNS enrichment per captured DNS packet, beside the work the
// agent does for that packet anyway (parse, orient, build and encode its
// "dns-query" event). `BM_DnsPacket/0` is the packet with every enrichment
// off, `/1` with names and lookup health on, `/2` names only, `/3` health
// only: the ratio to `/0` is the rise in the agent's own CPU per DNS packet
// (the kernel's share and the delivery's, the same in both, come on top). Packets alternate query and response, each query
// answered, from a spread of client ports so that the pending table holds
// realistic keys. Time per 100 000 packets: the time per packet times 1e5.
//
// Instructions per packet, steadier than time on a shared machine, come from
// callgrind counting only the per-packet function: bench/enrich_cost.sh runs
// it for each case and prints the ratios to the case with everything off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/dns_enrich.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "capture/decode.h"
#include "dnsparse/dnsparse.h"
#include "event/event.h"
#include "net/ip.h"

namespace {

class NullQueue final : public agent::EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override { benchmark::DoNotOptimize(e.get()); }
  void EnqueueAlways(std::unique_ptr<event::Event>) override {}
};

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// www<n>.example.test A, and its response with one CNAME and two addresses.
std::vector<uint8_t> Message(uint16_t id, bool response, int n) {
  std::vector<uint8_t> b;
  Put16(b, id);
  Put16(b, response ? 0x8180 : 0x0100);
  Put16(b, 1);
  Put16(b, response ? 3 : 0);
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
  // CNAME to edge.cdn.test, then two A records owned by it.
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
  const std::vector<uint8_t> edge = {4, 'e', 'd', 'g', 'e', 3, 'c', 'd', 'n', 4, 't', 'e', 's', 't', 0};
  rr(5, {0xc0, 12}, edge);
  rr(1, edge, {203, 0, 113, static_cast<uint8_t>(n)});
  rr(1, edge, {203, 0, 113, static_cast<uint8_t>(n + 1)});
  return b;
}

// What the DNS handler does for every packet with aggregation off: parse into
// the thread's message, enrich, build and encode the event. Out of line so
// that callgrind can count it alone.
[[gnu::noinline]] void HandlePacket(const capture::Observation& o, agent::DnsEnrich* en,
                                    dnsparse::Message& m, std::string& json) {
  if (!dnsparse::ParseInto(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()), m)) {
    return;
  }
  const std::optional<uint64_t> rtt = en != nullptr ? en->onMessage(o, m) : std::nullopt;
  const agent::DnsEndpoints ends = m.Response
                                       ? agent::DnsEndpoints{o.DstIP, o.DstPort, o.SrcIP, o.SrcPort}
                                       : agent::DnsEndpoints{o.SrcIP, o.SrcPort, o.DstIP, o.DstPort};
  auto e = agent::DnsEvent({"host", "1.0"}, m, ends, event::Clock::now());
  e->dns_rtt_us = rtt;
  json.clear();
  event::AppendJSON(json, *e);
  benchmark::DoNotOptimize(json.data());
}

void BM_DnsPacket(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  NullQueue q;
  agent::EnrichOptions opts;
  opts.names = state.range(0) == 1 || state.range(0) == 2;
  opts.health = state.range(0) == 1 || state.range(0) == 3;
  agent::DnsEnrich en(opts, q);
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
      o.Payload = Message(static_cast<uint16_t>(i * 7 + 1), resp, i % 200);
      packets.push_back(std::move(o));
    }
  }
  dnsparse::Message m;
  std::string json;
  size_t i = 0;
  int64_t t = 1'700'000'000'000'000'000;
  for (auto _ : state) {
    capture::Observation& o = packets[i];
    i = (i + 1) % packets.size();
    t += 100'000;  // 100 us between packets
    o.Time = std::chrono::nanoseconds(t);
    HandlePacket(o, on ? &en : nullptr, m, json);
  }
}
BENCHMARK(BM_DnsPacket)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
