// Encoding cost of one batch: 500 mixed events framed as one JSON array, the
// way the writer builds a request body, reported as events per second; and
// of one "dns-query" object, by the general encoder and by the DNS writer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "event/dns_query_json.h"
#include "event/event.h"
#include "net/ip.h"

namespace {

using namespace std::chrono_literals;

std::vector<event::Event> MixedEvents(size_t n) {
  const event::Time t0 = event::Clock::now();
  std::vector<event::Event> v;
  v.reserve(n);
  for (size_t i = 0; i < n; i++) {
    event::Event e;
    const event::Time t = t0 + std::chrono::milliseconds(i);
    e.Stamp("web-01.prod.example.test", "0.5.6", t);
    switch (i % 6) {
      case 0:
      case 1:
        e.operation = "network-flow-summary";
        e.outcome = "success";
        e.ip_src_address = "10.20.30." + std::to_string(i % 250);
        e.ip_dst_address = "192.0.2." + std::to_string(i % 200);
        e.ip_dst_port = 443;
        e.network_protocol = "TCP";
        e.network_direction = "outbound";
        e.network_input_bytes = 123456 + i;
        e.network_output_bytes = 4567 + i;
        e.network_bytes = e.network_input_bytes + e.network_output_bytes;
        e.event_count = 1 + i % 17;
        e.event_first_seen = event::FormatTime(t - 29s);
        e.event_last_seen = event::FormatTime(t);
        e.event_window_sec = 30;
        break;
      case 2:
        e.operation = "dns-summary";
        e.ip_src_address = "2001:db8:10::" + std::to_string(i % 90);
        e.network_protocol = "UDP";
        e.dns_domain = "service-" + std::to_string(i) + ".internal.example.test";
        e.dns_type = "AAAA";
        e.dns_answers = "2001:db8::1,2001:db8::2";
        e.dns_rcode = "NOERROR";
        e.dns_flags = "qr,rd,ra";
        e.event_count = 3;
        e.event_first_seen = event::FormatTime(t - 10s);
        e.event_last_seen = event::FormatTime(t);
        e.event_window_sec = 30;
        break;
      case 3:
        e.operation = "dns-query";
        e.outcome = "success";
        e.ip_src_address = "10.20.30.40";
        e.ip_src_port = 53124;
        e.ip_dst_address = "10.0.0.53";
        e.ip_dst_port = 53;
        e.network_protocol = "UDP";
        // Names from the wire are not always clean text.
        e.dns_domain = i % 12 == 3 ? "we<ird>&\x01name\xff.example.test" : "www.example.test";
        e.dns_type = "A";
        e.dns_answers = "203.0.113.7";
        e.dns_rcode = "NOERROR";
        e.dns_flags = "qr,rd,ra";
        break;
      case 4:
        e.operation = "network-connection";
        e.outcome = "success";
        e.ip_src_address = "10.20.30.40";
        e.ip_dst_address = "198.51.100.7";
        e.network_protocol = "ICMP";
        e.network_direction = "outbound";
        e.network_icmp_type = 8;
        e.network_icmp_code = 0;
        break;
      default:
        e.operation = "network-connection-close";
        e.outcome = "success";
        e.ip_src_address = "10.20.30.40";
        e.ip_src_port = 40000;
        e.ip_dst_address = "198.51.100.7";
        e.ip_dst_port = 8443;
        e.network_protocol = "TCP";
        e.network_direction = "outbound";
        e.network_input_bytes = 98765;
        e.network_output_bytes = 1234;
        e.network_bytes = 99999;
        break;
    }
    v.push_back(std::move(e));
  }
  return v;
}

void Frame(std::string& out, const std::vector<event::Event>& events) {
  out.push_back('[');
  for (size_t i = 0; i < events.size(); i++) {
    if (i > 0) out.push_back(',');
    event::AppendJSON(out, events[i]);
  }
  out.push_back(']');
}

// The writer keeps one body buffer between batches.
void BM_EncodeBatchReused(benchmark::State& state) {
  const auto events = MixedEvents(500);
  std::string out;
  for (auto _ : state) {
    out.clear();
    Frame(out, events);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeBatchReused);

// A fresh body per batch: includes the string's growth.
void BM_EncodeBatchFresh(benchmark::State& state) {
  const auto events = MixedEvents(500);
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    Frame(out, events);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_EncodeBatchFresh);

// One answered query, one millisecond after the last, as the DNS handler
// sees them.
struct DNSQueryCase {
  std::string success{"success"};
  std::string domain{"www.example.test"};
  std::vector<std::string> answers{"203.0.113.7", "203.0.113.8"};
  net::IPAddr client = *net::IPAddr::Parse("10.20.30.40");
  net::IPAddr server = *net::IPAddr::Parse("10.0.0.53");
  std::string_view host{"web-01.prod.example.test"}, version{"0.5.6"}, protocol{"UDP"};
  event::json::DNSQuery q;
  DNSQueryCase() {
    q.host_name = &host;
    q.app_version = &version;
    q.timestamp = event::Clock::now();
    q.outcome = &success;
    q.ip_src_address = &client;
    q.ip_src_port = 53124;
    q.ip_dst_address = &server;
    q.ip_dst_port = 53;
    q.network_protocol = &protocol;
    q.dns_domain = &domain;
    q.dns_type = 1;
    q.dns_answers = answers;
    q.dns_rcode = 0;
    q.dns_flags = 0x8180;
    q.dns_rtt_us = 1234;
  }
};

std::string TypeName(uint16_t) { return "A"; }
std::string RcodeName(uint8_t) { return "NOERROR"; }
std::string FlagNames(uint16_t) { return "QR,RD,RA"; }

void BM_DNSQueryWriter(benchmark::State& state) {
  DNSQueryCase c;
  event::json::DNSQueryWriter w({TypeName, RcodeName, FlagNames});
  std::string out(4096, '\0');
  for (auto _ : state) {
    c.q.timestamp += std::chrono::milliseconds(1);
    const event::json::ObjectWriter& ow = w.Prepare(c.q);
    benchmark::DoNotOptimize(ow.Write(out.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DNSQueryWriter);

// The same object through a filled Event, for scale.
void BM_DNSQueryEvent(benchmark::State& state) {
  DNSQueryCase c;
  std::string out(4096, '\0');
  event::Event e;
  for (auto _ : state) {
    c.q.timestamp += std::chrono::milliseconds(1);
    e.Clear();
    e.Stamp(c.host, c.version, c.q.timestamp);
    e.operation = "dns-query";
    e.outcome = *c.q.outcome;
    c.client.AppendTo(e.ip_src_address);
    e.ip_src_port = c.q.ip_src_port;
    c.server.AppendTo(e.ip_dst_address);
    e.ip_dst_port = c.q.ip_dst_port;
    e.network_protocol = c.protocol;
    e.dns_domain = c.domain;
    e.dns_type = TypeName(1);
    e.dns_answers = "203.0.113.7,203.0.113.8";
    e.dns_rcode = RcodeName(0);
    e.dns_flags = FlagNames(0x8180);
    e.dns_rtt_us = c.q.dns_rtt_us;
    benchmark::DoNotOptimize(event::WriteJSON(out.data(), e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DNSQueryEvent);

void BM_FormatTime(benchmark::State& state) {
  event::Time t = event::Clock::now();
  for (auto _ : state) {
    std::string s = event::FormatTime(t);
    benchmark::DoNotOptimize(s.data());
    t += std::chrono::microseconds(1234);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatTime);

}  // namespace

BENCHMARK_MAIN();
