// The enrichment glue between the capture, the flow watcher and the output:
// names on flow events (including the race where the connection is reported
// before its lookup's response), round trips and resolver summaries, and DNS
// messages rebuilt from TCP segments.
#include "agent/dns_enrich.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agent/event_queue.h"
#include "agent/events.h"
#include "agent/recording_queue.h"
#include "capture/decode.h"
#include "dnsparse/dnsparse.h"
#include "dnsparse/wire_builder.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {
namespace {

using namespace dnsparse::testing;
using event::Event;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Queue = testing::RecordingQueue;

net::IPAddr IP(std::string_view s) { return *net::IPAddr::Parse(s); }

const net::IPAddr kClient = IP("10.0.0.5");
const net::IPAddr kResolver = IP("10.0.0.53");
const net::IPAddr kServer = IP("203.0.113.7");

// A query for www.example.test (id 7) from the client's port 40000, or the
// response with one CNAME and the server's address.
Bytes Query(uint16_t id = 7) {
  return Cat({Header(id, 0x0100, 1, 0), Q(Name({"www", "example", "test"}), 1)});
}
Bytes Response(uint16_t id = 7, uint16_t rcode = 0) {
  return Cat({Header(id, static_cast<uint16_t>(0x8180 | rcode), 1, 2),
              Q(Name({"www", "example", "test"}), 1),
              RR(Ptr(12), 5, Name({"edge", "cdn", "test"})),
              RR(Name({"edge", "cdn", "test"}), 1, A(203, 0, 113, 7))});
}

capture::Observation Obs(bool response, const Bytes& payload, std::chrono::nanoseconds t) {
  capture::Observation o;
  o.SrcIP = response ? kResolver : kClient;
  o.SrcPort = response ? 53 : 40000;
  o.DstIP = response ? kClient : kResolver;
  o.DstPort = response ? 40000 : 53;
  o.Payload = payload;
  o.Time = t;
  return o;
}

flows::Flow Flow(flows::FlowKind kind, const net::IPAddr& dst, bool outbound = true) {
  flows::Flow f;
  f.Kind = kind;
  f.Outbound = outbound;
  f.Proto = 6;
  f.SrcIP = kClient;
  f.SrcPort = 50000;
  f.DstIP = dst;
  f.DstPort = 443;
  f.Time = event::Clock::now();
  return f;
}

// What the DNS handler does: parse, then hand the message and its parse on.
std::optional<uint64_t> Feed(DnsEnrich& en, const capture::Observation& o) {
  const auto m = dnsparse::Parse(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()));
  EXPECT_TRUE(m.has_value());
  return m ? en.onMessage(o, *m) : std::nullopt;
}

std::unique_ptr<Event> FlowEv(const flows::Flow& f) {
  return FlowEvent({"h", "v"}, f, "TCP", f.Outbound ? "outbound" : "inbound", false);
}

std::chrono::nanoseconds WallNow() { return event::Clock::now().time_since_epoch(); }

TEST(DnsEnrich, NamesFlowsSeenAfterTheirResponse) {
  Queue q;
  DnsEnrich en({.names = true}, q);
  EXPECT_FALSE(Feed(en, Obs(true, Response(), WallNow())).has_value());  // health off
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  // Another destination, and the same destination from another client.
  en.emitFlow(FlowEv(Flow(flows::FlowNew, IP("198.51.100.1"), false)),
              Flow(flows::FlowNew, IP("198.51.100.1"), false));
  Event summary;
  en.nameFlow(summary, IP("10.0.0.6"), kServer);
  const auto got = q.events();
  ASSERT_EQ(got.size(), 2u);
  // The question is the name, not the CNAME target the address belongs to.
  EXPECT_EQ(got[0].dns_domain, "www.example.test");
  EXPECT_EQ(got[1].dns_domain, "");
  EXPECT_EQ(summary.dns_domain, "");
  EXPECT_EQ(en.held(), 0u);  // inbound misses are not held
}

// The connection is reported before the response that preceded it: the new
// event waits, and a later event of the same pair waits behind it.
TEST(DnsEnrich, HeldNewEventNamedByLateResponse) {
  Queue q;
  DnsEnrich en({.names = true, .hold = seconds(30)}, q);
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  en.emitFlow(FlowEv(Flow(flows::FlowClosed, kServer)), Flow(flows::FlowClosed, kServer));
  EXPECT_EQ(en.held(), 2u);
  EXPECT_TRUE(q.events().empty());
  (void)Feed(en, Obs(true, Response(), WallNow()));
  const auto got = q.events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].operation, "network-connection");
  EXPECT_EQ(got[0].dns_domain, "www.example.test");
  EXPECT_EQ(got[1].operation, "network-connection-close");
  EXPECT_EQ(got[1].dns_domain, "www.example.test");
  EXPECT_EQ(en.holdStats().NamedLate, 2u);
}

TEST(DnsEnrich, UnnamedEventLeavesAtHoldEndAndAtShutdown) {
  Queue q;
  DnsEnrich en({.names = true, .hold = milliseconds(0)}, q);
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  en.tick();
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0].dns_domain, "");

  Queue q2;
  DnsEnrich en2({.names = true, .hold = seconds(30)}, q2);
  en2.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  en2.tick();
  EXPECT_TRUE(q2.events().empty());
  en2.releaseAll();
  EXPECT_EQ(q2.events().size(), 1u);
}

TEST(DnsEnrich, FullHoldQueueLetsEventsThroughAtOnce) {
  Queue q;
  DnsEnrich en({.names = true, .hold = seconds(30), .holdCapacity = 1}, q);
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  en.emitFlow(FlowEv(Flow(flows::FlowNew, IP("192.0.2.9"))), Flow(flows::FlowNew, IP("192.0.2.9")));
  // Refused, not lost.
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0].ip_dst_address, "192.0.2.9");
}

TEST(DnsEnrich, RoundTripsAndResolverSummary) {
  Queue q;
  DnsEnrich en({.health = true, .healthTimeout = seconds(5)}, q);
  const auto t0 = WallNow();
  // Answered in 1.5 ms, by capture time, however late it is handled.
  EXPECT_FALSE(Feed(en, Obs(false, Query(7), t0)).has_value());
  EXPECT_EQ(Feed(en, Obs(true, Response(7), t0 + std::chrono::microseconds(1500))), 1500u);
  // NXDOMAIN in 300 us.
  (void)Feed(en, Obs(false, Query(8), t0));
  EXPECT_EQ(Feed(en, Obs(true, Response(8, 3), t0 + std::chrono::microseconds(300))), 300u);
  // A response nobody asked for has no round trip.
  EXPECT_FALSE(Feed(en, Obs(true, Response(9), t0)).has_value());
  // Sent long ago, never answered: counted at the next tick.
  (void)Feed(en, Obs(false, Query(10), t0 - seconds(60)));
  en.tick();

  // The 95th percentile is its histogram bucket's middle (1488 for 1500),
  // clamped to the exact extremes.
  auto out = en.resolverSummaries({"h", "v"}, 30);
  ASSERT_EQ(out.size(), 1u);
  const Event& e = *out[0];
  EXPECT_EQ(event::ToJSON(e).substr(event::ToJSON(e).find("\"operation\"")),
            R"("operation":"dns-resolver-summary","host_name":"h","app_name":"tnw-ferrowatch",)"
            R"("source_name":"tnw-ferrowatch","source_type":"host-network","vendor":"tarnwick",)"
            R"("product":"ferrowatch","app_version":"v","ip_src_address":"10.0.0.5",)"
            R"("ip_dst_address":"10.0.0.53","dns_answered":2,"dns_unanswered":1,)"
            R"("dns_noerror":1,"dns_nxdomain":1,"dns_servfail":0,"dns_refused":0,)"
            R"("dns_rcode_other":0,"dns_rtt_min_us":300,"dns_rtt_p50_us":300,)"
            R"("dns_rtt_p95_us":1488,"dns_rtt_max_us":1500,"event_count":3,)"
            R"("event_window_sec":30})");
  // The next window starts empty.
  EXPECT_TRUE(en.resolverSummaries({"h", "v"}, 30).empty());
}

TEST(DnsEnrich, OffPartsCostNothing) {
  Queue q;
  DnsEnrich en({}, q);
  EXPECT_FALSE(Feed(en, Obs(false, Query(), WallNow())).has_value());
  EXPECT_FALSE(Feed(en, Obs(true, Response(), WallNow())).has_value());
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0].dns_domain, "");
  EXPECT_TRUE(en.resolverSummaries({"h", "v"}, 30).empty());
  int delivered = 0;
  en.onSegment(Obs(false, Query(), WallNow()), [&](const capture::Observation&) { delivered++; });
  EXPECT_EQ(delivered, 0);
}

// Two messages, the first split across segments and the second sharing the
// first's last segment: each comes out whole, as TCP, with the segment's time.
TEST(DnsEnrich, TcpSegmentsBecomeMessages) {
  Queue q;
  DnsEnrich en({.tcp = true}, q);
  const Bytes m1 = Query(1), m2 = Query(2);
  Bytes stream = Cat({U16(static_cast<uint16_t>(m1.size())), m1,
                      U16(static_cast<uint16_t>(m2.size())), m2});
  std::vector<capture::Observation> got;
  const auto deliver = [&](const capture::Observation& o) { got.push_back(o); };
  capture::Observation syn = Obs(false, {}, WallNow());
  syn.Proto = capture::kProtoTCP;
  syn.Seq = 999;
  syn.TCPFlags = enrich::kTcpSyn;
  en.onSegment(syn, deliver);
  capture::Observation a = syn;
  a.TCPFlags = 0;
  a.Seq = 1000;
  a.Payload.assign(stream.begin(), stream.begin() + 5);
  en.onSegment(a, deliver);
  EXPECT_TRUE(got.empty());
  capture::Observation b = a;
  b.Seq = 1005;
  b.Payload.assign(stream.begin() + 5, stream.end());
  b.Time = std::chrono::nanoseconds(42);
  en.onSegment(b, deliver);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload, m1);
  EXPECT_EQ(got[1].Payload, m2);
  EXPECT_EQ(got[1].Proto, capture::kProtoTCP);
  EXPECT_EQ(got[1].SrcIP, kClient);
  EXPECT_EQ(got[1].DstPort, 53);
  EXPECT_EQ(got[1].Time.count(), 42);
}

}  // namespace
}  // namespace agent
