// The event builders on plain values: every kind's own keys, in encoder
// order, with the values that tell swapped or truncated fields apart.
#include "agent/events.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/attribution.h"
#include "agg/aggregator.h"
#include "dnsparse/dnsparse.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 1740816930 is 08:15:30 UTC on 1 March 2025, and the extra 250 ms shows whether a builder keeps
// the fraction. Rows seen later are written as offsets from this instant, so kT + 2 s has to come
// out as 08:15:32.250Z.
const event::Time kT = event::Time(seconds(1740816930)) + milliseconds(250);
// Must stay the text of kT. The expected JSON below also spells out this time and its offsets by
// hand, so changing kT means changing those literals too.
constexpr const char* kTText = "2025-03-01T08:15:30.250Z";
// Both values also appear in the stamp that Own removes, and in the expected start-up message as
// "tnw-ferrowatch 1.0 started". Change them together.
const Origin kOrigin{"h", "1.0"};

// Takes only well-formed literals, because the parse result is dereferenced directly. A zone may
// follow the address, as in fe80::1%eth0 in the writer test.
net::IPAddr IP(const char* s) { return *net::IPAddr::Parse(s); }

// A message's answers as a parse of records for these addresses leaves them.
void SetAnswers(dnsparse::Message& m, const std::vector<std::string>& addrs) {
  m.Answers.clear();
  for (const std::string& a : addrs) m.Answers.push_back(dnsparse::Answer::Of(IP(a.c_str())));
}

// The event's JSON without the opening and the stamp, which every kind
// shares: from "operation" on.
std::string Own(const event::Event& e) {
  std::string json = event::ToJSON(e);
  // The stamp sits after "operation" and "outcome", not at the head of the object, so cutting the
  // opening is not enough to remove it. The text has to match the encoder's output for kOrigin
  // exactly, including key order. The trailing comma belongs to it, so that the keys on either
  // side join up cleanly once it is gone.
  const std::string stamp =
      "\"host_name\":\"h\",\"app_name\":\"tnw-ferrowatch\",\"source_name\":\"tnw-ferrowatch\","
      "\"source_type\":\"host-network\",\"vendor\":\"tarnwick\",\"product\":\"ferrowatch\","
      "\"app_version\":\"1.0\",";
  // When the stamp is not found the JSON is left as it is, and the unexpected keys then show up in
  // the failed comparison.
  if (const size_t at = json.find(stamp); at != std::string::npos) json.erase(at, stamp.size());
  // Everything before "operation" is dropped, so the timestamp is not compared through this
  // helper; TimestampsComeFromTheObservation checks it separately. Without an "operation" key the
  // whole text is returned, which makes the failure message show what was really encoded.
  const size_t op = json.find("\"operation\"");
  return op == std::string::npos ? json : json.substr(op);
}

// The byte counts are stored whatever the kind, so a FlowNew case can hand the builder counts that
// it must leave out. Callers pass different values for in and out, such as 900 and 300, because
// equal ones would hide a swap.
flows::Flow Flow(flows::FlowKind kind, uint64_t in, uint64_t out) {
  flows::Flow f;
  f.Kind = kind;
  // The builder receives the protocol and direction texts as separate arguments. The ICMP case
  // leaves this true yet passes "inbound", and the expected event says inbound, so it is the
  // argument that counts.
  f.Outbound = true;
  f.Proto = 6;
  f.SrcIP = IP("10.0.0.1");
  f.SrcPort = 40000;
  f.DstIP = IP("192.0.2.10");
  f.DstPort = 443;
  f.InputBytes = in;
  f.OutputBytes = out;
  f.Time = kT;
  return f;
}

// A row with no owner: the empty unit and the absent uid must produce no process keys. The
// owned-row case fills in just those two fields and expects the rest unchanged.
agg::FlowEntry FlowRow() {
  agg::FlowEntry r;
  r.Key = agg::FlowKey{"inbound", "UDP", IP("192.0.2.20"), IP("10.0.0.1"), 53, "", std::nullopt};
  r.Stat.Count = 2;
  r.Stat.InputBytes = 900;
  r.Stat.OutputBytes = 300;
  r.Stat.FirstSeen = kT;
  // Two seconds after FirstSeen, so that the first and last keys cannot be exchanged unnoticed and
  // the event's timestamp can be traced to LastSeen.
  r.Stat.LastSeen = kT + seconds(2);
  return r;
}

// The response code is passed twice, once as rcode and once in the low four bits of flags, and
// nothing here ties them together. Callers keep them in step: 2 goes with 0x8182, where 0x8000 is
// QR, 0x0100 is RD, 0x0080 is RA and the final 2 is SERVFAIL.
dnsparse::Message Msg(bool response, uint8_t rcode, uint16_t flags) {
  dnsparse::Message m;
  m.Response = response;
  m.Rcode = rcode;
  m.Flags = flags;
  m.Question = "www.example.test";
  m.QType = 1;
  return m;
}

TEST(AgentEvents, EachKindWritesItsOwnKeys) {
  const net::IPAddr client = IP("10.0.0.5");
  const net::IPAddr server = IP("10.0.0.53");
  const DNSEndpoints ends{client, 33000, server, 53};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<event::Event>()> build;
    std::string want;
  } kCases[] = {
      {"closed connection with accounting: both counts and their sum",
       [] {
         return FlowEvent(kOrigin, Flow(flows::FlowClosed, 900, 300), "TCP", "outbound", true);
       },
       "\"operation\":\"network-connection-close\",\"outcome\":\"success\","
       "\"ip_src_address\":\"10.0.0.1\",\"ip_src_port\":40000,\"ip_dst_address\":\"192.0.2.10\","
       "\"ip_dst_port\":443,\"network_protocol\":\"TCP\",\"network_direction\":\"outbound\","
       "\"network_input_bytes\":900,\"network_output_bytes\":300,\"network_bytes\":1200}"},
      {"the sum does not wrap at 32 bits",
       [] {
         return FlowEvent(kOrigin, Flow(flows::FlowClosed, 4000000000, 3000000000), "TCP",
                          "outbound", true);
       },
       "\"operation\":\"network-connection-close\",\"outcome\":\"success\","
       "\"ip_src_address\":\"10.0.0.1\",\"ip_src_port\":40000,\"ip_dst_address\":\"192.0.2.10\","
       "\"ip_dst_port\":443,\"network_protocol\":\"TCP\",\"network_direction\":\"outbound\","
       "\"network_input_bytes\":4000000000,\"network_output_bytes\":3000000000,"
       "\"network_bytes\":7000000000}"},
      {"closed connection without accounting: no byte keys",
       [] {
         return FlowEvent(kOrigin, Flow(flows::FlowClosed, 900, 300), "TCP", "outbound", false);
       },
       "\"operation\":\"network-connection-close\",\"outcome\":\"success\","
       "\"ip_src_address\":\"10.0.0.1\",\"ip_src_port\":40000,\"ip_dst_address\":\"192.0.2.10\","
       "\"ip_dst_port\":443,\"network_protocol\":\"TCP\",\"network_direction\":\"outbound\"}"},
      {"a new connection never carries bytes",
       [] { return FlowEvent(kOrigin, Flow(flows::FlowNew, 900, 300), "TCP", "outbound", true); },
       "\"operation\":\"network-connection\",\"outcome\":\"success\","
       "\"ip_src_address\":\"10.0.0.1\",\"ip_src_port\":40000,\"ip_dst_address\":\"192.0.2.10\","
       "\"ip_dst_port\":443,\"network_protocol\":\"TCP\",\"network_direction\":\"outbound\"}"},
      {"icmp type and code 0 are still written",
       [] {
         flows::Flow f = Flow(flows::FlowNew, 0, 0);
         f.Proto = 58;
         f.SrcPort = f.DstPort = 0;
         f.SrcIP = IP("2001:db8::1");
         f.DstIP = IP("2001:db8::2");
         f.HasICMP = true;
         return FlowEvent(kOrigin, f, "IPV6-ICMP", "inbound", true);
       },
       "\"operation\":\"network-connection\",\"outcome\":\"success\","
       "\"ip_src_address\":\"2001:db8::1\",\"ip_dst_address\":\"2001:db8::2\","
       "\"network_protocol\":\"IPV6-ICMP\",\"network_direction\":\"inbound\","
       "\"network_icmp_type\":0,\"network_icmp_code\":0}"},
      {"flow summary with accounting", [] { return FlowSummaryEvent(kOrigin, FlowRow(), 7, true); },
       "\"operation\":\"network-flow-summary\",\"outcome\":\"success\","
       "\"ip_src_address\":\"192.0.2.20\",\"ip_dst_address\":\"10.0.0.1\",\"ip_dst_port\":53,"
       "\"network_protocol\":\"UDP\",\"network_direction\":\"inbound\","
       "\"network_input_bytes\":900,\"network_output_bytes\":300,\"network_bytes\":1200,"
       "\"event_count\":2,\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
       "\"event_last_seen\":\"2025-03-01T08:15:32.250Z\",\"event_window_sec\":7}"},
      {"flow summary without accounting",
       [] { return FlowSummaryEvent(kOrigin, FlowRow(), 7, false); },
       "\"operation\":\"network-flow-summary\",\"outcome\":\"success\","
       "\"ip_src_address\":\"192.0.2.20\",\"ip_dst_address\":\"10.0.0.1\",\"ip_dst_port\":53,"
       "\"network_protocol\":\"UDP\",\"network_direction\":\"inbound\",\"event_count\":2,"
       "\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
       "\"event_last_seen\":\"2025-03-01T08:15:32.250Z\",\"event_window_sec\":7}"},
      {"flow summary of an owned row: its unit and uid, uid 0 written",
       [] {
         agg::FlowEntry r = FlowRow();
         r.Key.Unit = "nginx.service";
         r.Key.Uid = 0;
         return FlowSummaryEvent(kOrigin, r, 7, false);
       },
       "\"operation\":\"network-flow-summary\",\"outcome\":\"success\","
       "\"ip_src_address\":\"192.0.2.20\",\"ip_dst_address\":\"10.0.0.1\",\"ip_dst_port\":53,"
       "\"network_protocol\":\"UDP\",\"network_direction\":\"inbound\","
       "\"process_unit\":\"nginx.service\",\"process_uid\":0,\"event_count\":2,"
       "\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
       "\"event_last_seen\":\"2025-03-01T08:15:32.250Z\",\"event_window_sec\":7}"},
      {"query: no outcome and no response code yet",
       [&] { return DNSEvent(kOrigin, Msg(false, 0, 0x0100), ends, kT); },
       "\"operation\":\"dns-query\",\"ip_src_address\":\"10.0.0.5\",\"ip_src_port\":33000,"
       "\"ip_dst_address\":\"10.0.0.53\",\"ip_dst_port\":53,\"network_protocol\":\"UDP\","
       "\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\",\"dns_flags\":\"RD\"}"},
      {"response with an error code fails",
       [&] { return DNSEvent(kOrigin, Msg(true, 2, 0x8182), ends, kT); },
       "\"operation\":\"dns-query\",\"outcome\":\"failure\",\"ip_src_address\":\"10.0.0.5\","
       "\"ip_src_port\":33000,\"ip_dst_address\":\"10.0.0.53\",\"ip_dst_port\":53,"
       "\"network_protocol\":\"UDP\",\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\","
       "\"dns_rcode\":\"SERVFAIL\",\"dns_flags\":\"QR,RD,RA\"}"},
      {"answered response succeeds, answers joined in record order",
       [&] {
         dnsparse::Message m = Msg(true, 0, 0x8180);
         SetAnswers(m, {"203.0.113.7", "2001:db8::7"});
         return DNSEvent(kOrigin, m, ends, kT);
       },
       "\"operation\":\"dns-query\",\"outcome\":\"success\",\"ip_src_address\":\"10.0.0.5\","
       "\"ip_src_port\":33000,\"ip_dst_address\":\"10.0.0.53\",\"ip_dst_port\":53,"
       "\"network_protocol\":\"UDP\",\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\","
       "\"dns_answers\":\"203.0.113.7,2001:db8::7\",\"dns_rcode\":\"NOERROR\","
       "\"dns_flags\":\"QR,RD,RA\"}"},
      {"dns summary: no outcome, no ports",
       [] {
         agg::DNSEntry r;
         r.Key = agg::DNSKey{IP("10.0.0.5"), "a.test", "AAAA"};
         r.Stat = agg::DNSStat{3, "2001:db8::1", "NOERROR", "QR,RD,RA", kT, kT + seconds(4)};
         return DNSSummaryEvent(kOrigin, r, 5);
       },
       "\"operation\":\"dns-summary\",\"ip_src_address\":\"10.0.0.5\",\"network_protocol\":\"UDP\","
       "\"dns_domain\":\"a.test\",\"dns_type\":\"AAAA\",\"dns_answers\":\"2001:db8::1\","
       "\"dns_rcode\":\"NOERROR\",\"dns_flags\":\"QR,RD,RA\",\"event_count\":3,"
       "\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
       "\"event_last_seen\":\"2025-03-01T08:15:34.250Z\",\"event_window_sec\":5}"},
      {"dns summary of a row counted over TCP names its transport",
       [] {
         agg::DNSEntry r;
         r.Key = agg::DNSKey{IP("10.0.0.5"), "a.test", "A", "TCP"};
         r.Stat = agg::DNSStat{1, "", "", "RD", kT, kT};
         return DNSSummaryEvent(kOrigin, r, 30);
       },
       "\"operation\":\"dns-summary\",\"ip_src_address\":\"10.0.0.5\",\"network_protocol\":\"TCP\","
       "\"dns_domain\":\"a.test\",\"dns_type\":\"A\",\"dns_flags\":\"RD\",\"event_count\":1,"
       "\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
       "\"event_last_seen\":\"2025-03-01T08:15:30.250Z\",\"event_window_sec\":30}"},
      {"start-up with a capture and no watcher",
       [] {
         StartupFacts f;
         f.configHash = "abc";
         f.modes = "dns";
         f.outputDesc = "stdout";
         f.hasCapture = true;
         f.interfaces = "eth0";
         f.scope = "host";
         f.self = "10.0.0.9:8443";
         return StartupEvent(kOrigin, kT, f);
       },
       "\"operation\":\"agent-startup\",\"outcome\":\"success\",\"event_config_hash\":\"abc\","
       "\"event_interfaces\":\"eth0\",\"event_capture_modes\":\"dns\","
       "\"message_text\":\"tnw-ferrowatch 1.0 started; output=stdout; dns-scope=host; "
       "self-exclusion=10.0.0.9:8443\"}"},
      {"start-up with a watcher whose accounting is off, no capture",
       [] {
         StartupFacts f;
         f.configHash = "abc";
         f.modes = "flows";
         f.outputDesc = "http https://c/in";
         f.acct = false;
         f.self = "none";
         return StartupEvent(kOrigin, kT, f);
       },
       "\"operation\":\"agent-startup\",\"outcome\":\"success\",\"event_config_hash\":\"abc\","
       "\"event_conntrack_acct\":false,\"event_capture_modes\":\"flows\","
       "\"message_text\":\"tnw-ferrowatch 1.0 started; output=http https://c/in; dns-scope=off; "
       "self-exclusion=none\"}"},
      {"heartbeat without a watcher: counters only",
       [] {
         Counters c{3600, "abc", 1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt};
         return HeartbeatEvent(kOrigin, kT, c);
       },
       "\"operation\":\"agent-heartbeat\",\"outcome\":\"success\",\"event_flows_emitted\":1,"
       "\"event_dns_emitted\":2,\"event_dropped_packets\":3,\"event_netlink_enobufs\":4,"
       "\"event_sent\":5,\"event_spooled\":6,\"event_dropped_output\":7,"
       "\"event_agg_overflows\":8,\"event_uptime_sec\":3600,\"event_config_hash\":\"abc\"}"},
      {"heartbeat with a watcher: conntrack counts and the switch, zeros kept",
       [] {
         Counters c{0, "abc", 0, 0, 0, 0, 0, 0, 0, 0, Counters::Conntrack{true, 9, 10},
                    std::nullopt, std::nullopt, std::nullopt};
         return HeartbeatEvent(kOrigin, kT, c);
       },
       "\"operation\":\"agent-heartbeat\",\"outcome\":\"success\",\"event_flows_emitted\":0,"
       "\"event_dns_emitted\":0,\"event_dropped_packets\":0,\"event_netlink_enobufs\":0,"
       "\"event_sent\":0,\"event_spooled\":0,\"event_dropped_output\":0,"
       "\"event_agg_overflows\":0,\"event_ct_new\":9,\"event_ct_destroy\":10,"
       "\"event_config_hash\":\"abc\",\"event_conntrack_acct\":true}"},
      {"heartbeat with attribution: lookup counts, zeros kept",
       [] {
         Counters c{1, "abc", 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt, Counters::Attrib{7, 0, 7},
                    std::nullopt, std::nullopt};
         return HeartbeatEvent(kOrigin, kT, c);
       },
       "\"operation\":\"agent-heartbeat\",\"outcome\":\"success\",\"event_flows_emitted\":0,"
       "\"event_dns_emitted\":0,\"event_dropped_packets\":0,\"event_netlink_enobufs\":0,"
       "\"event_sent\":0,\"event_spooled\":0,\"event_dropped_output\":0,"
       "\"event_agg_overflows\":0,\"event_attrib_lookups\":7,\"event_attrib_hits\":0,"
       "\"event_attrib_misses\":7,\"event_uptime_sec\":1,\"event_config_hash\":\"abc\"}"},
      {"heartbeat with connection updates: table counts, zeros kept",
       [] {
         Counters c{1, "abc", 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt, std::nullopt,
                    Counters::Updates{3, 40, 5, 0, 2}, std::nullopt};
         return HeartbeatEvent(kOrigin, kT, c);
       },
       "\"operation\":\"agent-heartbeat\",\"outcome\":\"success\",\"event_flows_emitted\":0,"
       "\"event_dns_emitted\":0,\"event_dropped_packets\":0,\"event_netlink_enobufs\":0,"
       "\"event_sent\":0,\"event_spooled\":0,\"event_dropped_output\":0,"
       "\"event_agg_overflows\":0,\"event_update_dumps\":3,\"event_update_entries\":40,"
       "\"event_updates_emitted\":5,\"event_update_refused\":0,\"event_update_expired\":2,"
       "\"event_uptime_sec\":1,\"event_config_hash\":\"abc\"}"},
      {"heartbeat in mode nats: publish counts, zeros kept",
       [] {
         Counters c{1, "abc", 0, 0, 0, 0, 0, 0, 0, 0, std::nullopt, std::nullopt,
                    std::nullopt, Counters::NATS{5, 4, 1, 0, 2}};
         return HeartbeatEvent(kOrigin, kT, c);
       },
       "\"operation\":\"agent-heartbeat\",\"outcome\":\"success\",\"event_flows_emitted\":0,"
       "\"event_dns_emitted\":0,\"event_dropped_packets\":0,\"event_netlink_enobufs\":0,"
       "\"event_sent\":0,\"event_spooled\":0,\"event_dropped_output\":0,"
       "\"event_agg_overflows\":0,\"event_nats_published\":5,\"event_nats_acked\":4,"
       "\"event_nats_duplicates\":1,\"event_nats_errors\":0,\"event_nats_reconnects\":2,"
       "\"event_uptime_sec\":1,\"event_config_hash\":\"abc\"}"},
      {"reload",
       [] { return ReloadEvent(kOrigin, kT, "def", "config reloaded (hash abc -> def)"); },
       "\"operation\":\"agent-startup\",\"outcome\":\"success\",\"event_config_hash\":\"def\","
       // The encoder escapes ">" for the collector.
       "\"message_text\":\"config reloaded (hash abc -\\u003e def)\"}"},
      {"failed reload", [] { return ReloadErrorEvent(kOrigin, kT, "read config: gone"); },
       "\"operation\":\"application-error\",\"outcome\":\"failure\","
       "\"error_message\":\"read config: gone\",\"message_text\":\"config reload failed; "
       "continuing with the previous configuration\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<event::Event> e = c.build();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Own(*e), c.want);
    EXPECT_EQ(e->host_name, "h");
    EXPECT_EQ(e->app_version, "1.0");
  }
}

// Observations carry the time they were made; summaries carry the last
// time their row was seen, not the time of the flush.
TEST(AgentEvents, TimestampsComeFromTheObservation) {
  EXPECT_EQ(FlowEvent(kOrigin, Flow(flows::FlowNew, 0, 0), "TCP", "outbound", false)->timestamp,
            kTText);
  EXPECT_EQ(FlowSummaryEvent(kOrigin, FlowRow(), 7, false)->timestamp, "2025-03-01T08:15:32.250Z");
  const net::IPAddr a = IP("10.0.0.5");
  EXPECT_EQ(DNSEvent(kOrigin, Msg(false, 0, 0), DNSEndpoints{a, 1, a, 53}, kT)->timestamp, kTText);
}

// The DNS handler's writer against the builder it stands in for: one writer
// takes packet after packet, as a capture thread's does, so that whatever it
// keeps from the last packet (addresses, names, the stamp, the second's time
// text) must never leak into the next one. Each object must be the builder's
// Event encoded, byte for byte.
TEST(AgentEvents, DnsQueryWriterWritesTheBuiltEventsBytes) {
  const net::IPAddr v4a = IP("10.0.0.5"), v4b = IP("10.0.0.6"), res = IP("10.0.0.53");
  const net::IPAddr v6a = IP("2001:db8::5"), v6res = IP("2001:db8::53");
  const net::IPAddr zoned = IP("fe80::1%eth0"), zonedOther = IP("fe80::1%eth1");
  const uint8_t mappedBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  const net::IPAddr mapped = net::IPAddr::FromV6Bytes(mappedBytes);
  const Origin renamed{"renamed-host", "1.0"};
  const Origin odd{"h\"<\x01\xff", ""};  // escapes in the stamp, no version
  struct Case {
    const char* name;
    Origin origin;
    dnsparse::Message m;
    DNSEndpoints ends;
    event::Time t;
    std::optional<uint64_t> rtt;
    std::optional<attrib::Owner> owner;
  };
  const auto msg = [](bool response, uint8_t rcode, uint16_t flags, std::string q, uint16_t qtype,
                      std::vector<std::string> answers) {
    dnsparse::Message m = Msg(response, rcode, flags);
    m.Question = std::move(q);
    m.QType = qtype;
    SetAnswers(m, answers);
    return m;
  };
  const Case kCases[] = {
      {"query", kOrigin, Msg(false, 0, 0x0100), {v4a, 33000, res, 53}, kT, {}, {}},
      {"its answer in the same second, round trip 0 written",
       kOrigin, msg(true, 0, 0x8180, "www.example.test", 1, {"203.0.113.7", "2001:db8::7"}),
       {v4a, 33000, res, 53}, kT + milliseconds(7), 0, {}},
      {"another client, type and code; the next second",
       kOrigin, msg(true, 3, 0x8183, "nx.test", 28, {}), {v4b, 40000, res, 53},
       kT + seconds(1), 1234, {}},
      {"back to the first client and type, an earlier second",
       kOrigin, msg(false, 0, 0x0100, "a.test", 1, {}), {v4a, 1, res, 53}, kT - seconds(90), {}, {}},
      {"IPv6 over TCP, no flags, unknown type and code",
       kOrigin, msg(true, 11, 0x8000 | 11, "b.test", 65280, {"2001:db8::1"}),
       {v6a, 50000, v6res, 53, "TCP"}, kT, 5, {}},
      {"zoned addresses: the zone tells them apart",
       kOrigin, Msg(false, 0, 0x0100), {zoned, 2, zonedOther, 53}, kT, {}, {}},
      {"the other zone", kOrigin, Msg(false, 0, 0x0100), {zonedOther, 2, zoned, 53}, kT, {}, {}},
      {"IPv4-mapped IPv6: same bytes as its IPv4 address, other text",
       kOrigin, Msg(false, 0, 0x0100), {mapped, 3, res, 53}, kT, {}, {}},
      {"root name, ports 0, many answers", kOrigin,
       msg(true, 0, 0x8580, "", 2, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}),
       {v4a, 0, res, 0}, kT, {}, {}},
      {"name with bytes to escape", kOrigin,
       msg(false, 0, 0x0100, std::string("a\"b\\c<d>&\x01\x7f\xc3\xa9\xe2\x80\xa8\xff."), 16, {}),
       {v4a, 9, res, 53}, kT, {}, {}},
      {"owner with a unit", kOrigin, Msg(false, 0, 0x0100), {v4a, 33000, res, 53}, kT, {},
       attrib::Owner{"systemd-resolved.service", 101, 0}},
      {"owner without a unit, uid 0 written", kOrigin, Msg(false, 0, 0x0100), {v4a, 33000, res, 53},
       kT, {}, attrib::Owner{"", 0, 0}},
      {"reload renames the host", renamed, Msg(false, 0, 0x0100), {v4a, 33000, res, 53}, kT, {}, {}},
      {"stamp texts to escape, empty version", odd, Msg(true, 0, 0x8180), {v4a, 33000, res, 53},
       kT, {}, {}},
      {"before the epoch", kOrigin, Msg(false, 0, 0x0100), {v4a, 33000, res, 53},
       event::Time{} - std::chrono::microseconds(1500), {}, {}},
      {"first name again after all that", kOrigin, Msg(false, 0, 0x0100), {v4a, 33000, res, 53},
       kT, {}, {}},
  };
  DNSQueryWriter w;
  for (int round = 0; round < 2; round++) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<event::Event> e = DNSEvent(c.origin, c.m, c.ends, c.t);
      e->dns_rtt_us = c.rtt;
      SetOwner(*e, c.owner);
      EXPECT_EQ(w.Write(c.origin, c.m, c.ends, c.t, c.rtt, c.owner), event::ToJSON(*e));
    }
  }
}

}  // namespace
}  // namespace agent
