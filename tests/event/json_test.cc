#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/json_write.h"

namespace event {
namespace {

using namespace std::chrono;

// What Stamp("web-01", "0.5.6", ...) puts between `operation`/`outcome` and
// the kind's own fields.
#define STAMPED                                                                         \
  R"("host_name":"web-01","app_name":"tnw-ferrowatch","source_name":"tnw-ferrowatch",)" \
  R"("source_type":"host-network","vendor":"tarnwick","product":"ferrowatch","app_version":"0.5.6")"

// Adds an offset to midnight UTC of 1 March 2025, so a test states just the time of day. T(8h +
// 15min + 30s + 250ms) is the instant the golden texts show as 2025-03-01T08:15:30.250Z.
Time T(milliseconds since_day) {
  return Time(sys_days(2025y / March / 1).time_since_epoch() + since_day);
}

// Builds the common start of the golden events. The host and version must stay equal to the ones
// spelled out in STAMPED, or the expected texts stop matching. The outcome is not set here, so a
// test that wants one assigns it afterwards.
Event Stamped(const char* op, Time t = T(8h + 15min + 30s + 250ms)) {
  Event e;
  e.Stamp("web-01", "0.5.6", t);
  e.operation = op;
  return e;
}

// A head written from a StampJSON is the encoder's own text for the same
// Event: with and without an outcome, an empty host name and version (left
// out), and texts that need escapes everywhere.
TEST(StampJSON, HeadIsTheEncodersText) {
  // The four texts that go into both writers. The last row packs a quote, a backslash, a control
  // byte, an invalid byte and U+2028 into the host name, followed by plain text, and puts further
  // escapes into the version, operation and outcome.
  struct Case {
    std::string host, version, operation, outcome;
  } kCases[] = {
      {"web-01", "0.5.6", "dns-query", ""},
      {"web-01", "0.5.6", "dns-query", "success"},
      {"", "", "op", "failure"},
      {"h\"\\<\x01\xff\xe2\x80\xa8 and a long tail", "1.0 \"beta\"", "x<y", "a\tb"},
  };
  // One time writer serves all four rows, and each row passes the same instant, so the rows after
  // the first also cover a writer that has been used before.
  json::TimeText times;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host + " " + c.operation + " " + c.outcome);
    const Time t = T(8h + 15min + 30s + 250ms);
    Event e;
    e.Stamp(c.host, c.version, t);
    e.operation = c.operation;
    e.outcome = c.outcome;
    // The host, version and operation are fixed when the object is built; the time and outcome are
    // handed over later, in WriteHead. One such object can therefore write heads for events that
    // differ in those two.
    const json::StampJSON s(c.host, c.version, c.operation);
    // The accessors give back the raw texts, not their escaped forms: the last row's host must
    // come back with its quote and its 0xff byte unchanged.
    EXPECT_EQ(s.host(), c.host);
    EXPECT_EQ(s.version(), c.version);
    char time[json::kMaxTime];
    // Write returns the position after its last character, so the length is the distance from the
    // start of the buffer. No terminating NUL is counted on. The view points into the local array
    // and must not outlive it.
    const std::string_view timeText(time, static_cast<size_t>(times.Write(time, t) - time));
    // HeadBound has to cover the escaped length, which depends on the outcome, so the outcome is
    // passed in. The extra byte is for the closing brace that the test adds itself; without it a
    // head that fills the bound exactly would leave no room.
    std::string buf(s.HeadBound(c.outcome) + 1, '\0');
    // WriteHead leaves the object open and returns the position after the last byte, so that a
    // caller can append the kind's own fields. This event has none, so a single brace completes it
    // and the result can be compared with ToJSON.
    char* end = s.WriteHead(buf.data(), timeText, c.outcome);
    *end++ = '}';
    // Just the bytes up to the returned end are compared, since the buffer is sized by an upper
    // bound and may be longer than the head.
    EXPECT_EQ(std::string(buf.data(), end), ToJSON(e));
  }
}

// One golden object per event kind, as the agent's builders fill them.
TEST(AppendJSON, EventKinds) {
  // The expected text is the complete object, so a key that appears without being asked for fails
  // the test just as a missing one does. The name is used for the failure trace.
  struct Case {
    const char* name;
    Event e;
    std::string want;
  };
  // Each block below builds its event in its own scope and adds it here, so a field set for one
  // kind cannot leak into the next.
  std::vector<Case> cases;

  {
    // An ICMP echo reply has type 0 and code 0: present, so written.
    Event e = Stamped("network-connection");
    e.outcome = "success";
    e.ip_src_address = "10.0.0.5";
    e.ip_dst_address = "192.0.2.9";
    e.network_protocol = "ICMP";
    e.network_direction = "inbound";
    // Type and code are set to 0 while the ports are left alone. The expected text has both ICMP
    // keys and no port keys, so a set zero and an unset field must stay distinguishable for these
    // two.
    e.network_icmp_type = 0;
    e.network_icmp_code = 0;
    cases.push_back({"icmp connection", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"network-connection","outcome":"success",)" STAMPED
                     R"(,"ip_src_address":"10.0.0.5","ip_dst_address":"192.0.2.9",)"
                     R"("network_protocol":"ICMP","network_direction":"inbound",)"
                     R"("network_icmp_type":0,"network_icmp_code":0})"});
  }
  {
    Event e = Stamped("network-connection");
    e.outcome = "success";
    e.ip_src_address = "2001:db8::5";
    // The counterpart of the ICMP case: ports are set and the ICMP fields are not, so the port
    // keys appear, each right after its address, and the ICMP keys are absent.
    e.ip_src_port = 51000;
    e.ip_dst_address = "2001:db8::80";
    e.ip_dst_port = 443;
    e.network_protocol = "TCP";
    e.network_direction = "outbound";
    cases.push_back({"tcp connection", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"network-connection","outcome":"success",)" STAMPED
                     R"(,"ip_src_address":"2001:db8::5","ip_src_port":51000,)"
                     R"("ip_dst_address":"2001:db8::80","ip_dst_port":443,)"
                     R"("network_protocol":"TCP","network_direction":"outbound"})"});
  }
  {
    // Nothing came back: the zero input count is left out, the others stay.
    Event e = Stamped("network-connection-close");
    e.outcome = "success";
    e.ip_src_address = "10.0.0.5";
    e.ip_src_port = 40000;
    e.ip_dst_address = "198.51.100.7";
    // 65535 is the largest 16-bit port, so the number must not pass through a signed 16-bit type,
    // where it would come out as -1.
    e.ip_dst_port = 65535;
    e.network_protocol = "UDP";
    e.network_direction = "outbound";
    e.network_input_bytes = 0;
    // This is 2^64 - 1, the longest unsigned value at 20 digits. It must be printed as unsigned
    // and in full; a signed conversion would print -1, and a detour through double would lose the
    // last digits.
    e.network_output_bytes = 18446744073709551615ull;
    e.network_bytes = 18446744073709551615ull;
    cases.push_back({"connection close", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"network-connection-close","outcome":"success",)" STAMPED
                     R"(,"ip_src_address":"10.0.0.5","ip_src_port":40000,)"
                     R"("ip_dst_address":"198.51.100.7","ip_dst_port":65535,)"
                     R"("network_protocol":"UDP","network_direction":"outbound",)"
                     R"("network_output_bytes":18446744073709551615,)"
                     R"("network_bytes":18446744073709551615})"});
  }
  {
    // A query: no outcome, no response code, no answers.
    Event e = Stamped("dns-query");
    // With the outcome unset, the expected text goes from the operation straight to the host name.
    // The empty outcome leaves neither an empty string nor a stray comma behind.
    e.ip_src_address = "10.0.0.5";
    e.ip_src_port = 53124;
    e.ip_dst_address = "10.0.0.53";
    e.ip_dst_port = 53;
    e.network_protocol = "UDP";
    e.dns_domain = "www.example.test";
    e.dns_type = "AAAA";
    e.dns_flags = "rd";
    cases.push_back({"dns query", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"dns-query",)" STAMPED
                     R"(,"ip_src_address":"10.0.0.5","ip_src_port":53124,)"
                     R"("ip_dst_address":"10.0.0.53","ip_dst_port":53,"network_protocol":"UDP",)"
                     R"("dns_domain":"www.example.test","dns_type":"AAAA","dns_flags":"rd"})"});
  }
  {
    Event e = Stamped("dns-query");
    e.outcome = "failure";
    e.ip_src_address = "10.0.0.5";
    e.ip_src_port = 53124;
    e.ip_dst_address = "10.0.0.53";
    e.ip_dst_port = 53;
    e.network_protocol = "UDP";
    e.dns_domain = "foo.nx.test";
    e.dns_type = "A";
    // The response code is written between the type and the flags. A query that has no code goes
    // from the type directly to the flags, as the case before this one shows.
    e.dns_rcode = "NXDOMAIN";
    e.dns_flags = "qr,rd,ra";
    cases.push_back({"dns response", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"dns-query","outcome":"failure",)" STAMPED
                     R"(,"ip_src_address":"10.0.0.5","ip_src_port":53124,)"
                     R"("ip_dst_address":"10.0.0.53","ip_dst_port":53,"network_protocol":"UDP",)"
                     R"("dns_domain":"foo.nx.test","dns_type":"A","dns_rcode":"NXDOMAIN",)"
                     R"("dns_flags":"qr,rd,ra"})"});
  }
  {
    // The 7 ms are chosen to check padding: the milliseconds must come out as three digits, .007,
    // and not as .7 or .7 with zeros after it.
    Event e = Stamped("network-flow-summary", T(8h + 15min + 59s + 7ms));
    e.outcome = "success";
    // The source port stays unset here, so the expected text has a destination port without a
    // source port. The two are left out independently of each other.
    e.ip_src_address = "10.0.0.5";
    e.ip_dst_address = "192.0.2.9";
    e.ip_dst_port = 443;
    e.network_protocol = "TCP";
    e.network_direction = "outbound";
    e.network_input_bytes = 4096;
    e.network_output_bytes = 512;
    // The encoder writes the total as it was given. The value is kept consistent with the two
    // counts above it: 4096 + 512 = 4608.
    e.network_bytes = 4608;
    e.event_count = 12;
    // The window's ends are string fields, so they have to be formatted before they are stored.
    // The last one uses the same instant as the stamp, and both must therefore read
    // 2025-03-01T08:15:59.007Z.
    e.event_first_seen = FormatTime(T(8h + 15min + 30s + 1ms));
    e.event_last_seen = FormatTime(T(8h + 15min + 59s + 7ms));
    e.event_window_sec = 30;
    cases.push_back(
        {"flow summary", e,
         R"({"timestamp":"2025-03-01T08:15:59.007Z","type":"network",)"
         R"("operation":"network-flow-summary","outcome":"success",)" STAMPED
         R"(,"ip_src_address":"10.0.0.5","ip_dst_address":"192.0.2.9",)"
         R"("ip_dst_port":443,"network_protocol":"TCP","network_direction":"outbound",)"
         R"("network_input_bytes":4096,"network_output_bytes":512,"network_bytes":4608,)"
         R"("event_count":12,"event_first_seen":"2025-03-01T08:15:30.001Z",)"
         R"("event_last_seen":"2025-03-01T08:15:59.007Z","event_window_sec":30})"});
  }
  {
    // A whole second still carries its milliseconds: 08:15:40 is written as 08:15:40.000Z, so the
    // time text keeps the same width.
    Event e = Stamped("dns-summary", T(8h + 15min + 40s));
    // The zone suffix is part of the address text, and the percent sign needs no escape in JSON,
    // so the field passes through unchanged.
    e.ip_src_address = "fe80::1%eth0";
    e.network_protocol = "UDP";
    e.dns_domain = "example.test";
    e.dns_type = "A";
    // Several answers travel as one comma-joined string, not as a JSON array. The flags,
    // interfaces and capture modes have the same form.
    e.dns_answers = "203.0.113.7,203.0.113.8";
    e.dns_rcode = "NOERROR";
    e.dns_flags = "qr,aa,rd,ra";
    e.event_count = 2;
    e.event_first_seen = FormatTime(T(8h + 15min + 31s));
    e.event_last_seen = FormatTime(T(8h + 15min + 40s));
    e.event_window_sec = 30;
    cases.push_back({"dns summary", e,
                     R"({"timestamp":"2025-03-01T08:15:40.000Z","type":"network",)"
                     R"("operation":"dns-summary",)" STAMPED
                     R"(,"ip_src_address":"fe80::1%eth0","network_protocol":"UDP",)"
                     R"("dns_domain":"example.test","dns_type":"A",)"
                     R"("dns_answers":"203.0.113.7,203.0.113.8","dns_rcode":"NOERROR",)"
                     R"("dns_flags":"qr,aa,rd,ra","event_count":2,)"
                     R"("event_first_seen":"2025-03-01T08:15:31.000Z",)"
                     R"("event_last_seen":"2025-03-01T08:15:40.000Z","event_window_sec":30})"});
  }
  {
    Event e = Stamped("agent-startup");
    e.outcome = "success";
    e.event_config_hash = "3f2a";
    e.event_capture_modes = "flows,dns";
    // A false value that has been set is written as false. Events that never set this field have
    // no such key, so leaving out false values would make the two cases look alike.
    e.event_conntrack_acct = false;
    // The assignments here are not in output order: the capture modes are set before the
    // interfaces but written after them. The order of keys is fixed by the encoder, not by the
    // caller.
    e.event_interfaces = "eth0,eth1";
    e.message_text = "agent started";
    cases.push_back({"startup", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"agent-startup","outcome":"success",)" STAMPED
                     R"(,"event_config_hash":"3f2a","event_conntrack_acct":false,)"
                     R"("event_interfaces":"eth0,eth1","event_capture_modes":"flows,dns",)"
                     R"("message_text":"agent started"})"});
  }
  {
    // All counters zero and less than a second up: every counter is written
    // as 0, the uptime is left out.
    Event e = Stamped("agent-heartbeat");
    e.outcome = "success";
    e.event_uptime_sec = 0;
    e.event_config_hash = "3f2a";
    // Assigning 0 marks these counters as set, which is what makes their keys appear. The uptime
    // above is also 0 and yet has no key, so the zero rule differs from field to field and must be
    // kept per field.
    e.event_flows_emitted = e.event_dns_emitted = e.event_dropped_packets = 0;
    e.event_netlink_enobufs = e.event_sent = e.event_spooled = 0;
    e.event_dropped_output = e.event_agg_overflows = 0;
    e.event_conntrack_acct = true;
    e.event_ct_new = e.event_ct_destroy = 0;
    cases.push_back({"heartbeat", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"agent-heartbeat","outcome":"success",)" STAMPED
                     R"(,"event_flows_emitted":0,"event_dns_emitted":0,)"
                     R"("event_dropped_packets":0,"event_netlink_enobufs":0,"event_sent":0,)"
                     R"("event_spooled":0,"event_dropped_output":0,"event_agg_overflows":0,)"
                     R"("event_ct_new":0,"event_ct_destroy":0,"event_config_hash":"3f2a",)"
                     R"("event_conntrack_acct":true})"});
  }
  {
    Event e = Stamped("application-error");
    e.outcome = "failure";
    // Colons and spaces inside a value are copied as they are. The golden text is split across two
    // raw literals in the middle of this message just to keep the lines short.
    e.error_message = "parse config: yaml: line 3: found character that cannot start any token";
    e.message_text = "configuration reload failed";
    cases.push_back({"application error", e,
                     R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network",)"
                     R"("operation":"application-error","outcome":"failure",)" STAMPED
                     R"(,"error_message":"parse config: yaml: line 3: found character that )"
                     R"(cannot start any token","message_text":"configuration reload failed"})"});
  }

  // Runs both entry points on each event: the one that returns a new string and the one that
  // appends to a given buffer. Both must yield the same object text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSON(c.e), c.want);
    // Appending keeps what the buffer held (the writer frames a batch).
    std::string batch = "[{},";
    // The buffer already ends in a comma. The encoder must neither clear it nor add a separator of
    // its own, since the framing belongs to the caller.
    AppendJSON(batch, c.e);
    EXPECT_EQ(batch, "[{}," + c.want);
  }
}

// Timestamp, type and operation are written even when they are empty, so the object starts with
// the same three keys in either case. Other empty texts are left out, and the comma before a later
// key never depends on which optional fields are set.
TEST(AppendJSON, EmptyEventKeepsTheThreeAlwaysKeys) {
  EXPECT_EQ(ToJSON(Event{}), R"({"timestamp":"","type":"","operation":""})");
}

TEST(AppendJSON, SignedAndSmallIntegers) {
  Event e;
  e.event_window_sec = -5;  // never set by a builder, but must stay valid JSON
  // The largest and, below, the smallest 64-bit signed values. The smallest has no positive
  // counterpart in the same type, so an encoder that prints a minus sign and then the negated
  // value has to do the negation in unsigned arithmetic.
  e.event_uptime_sec = 9223372036854775807;
  e.event_duration_ms = std::numeric_limits<int64_t>::min();
  // 255 has to come out as the number 255. Small integers are easily mistaken for characters when
  // they are streamed or appended to a string.
  e.network_icmp_type = 255;
  e.network_icmp_code = 9;
  // The expected order is window, duration, uptime, although the uptime was assigned before the
  // duration.
  EXPECT_EQ(ToJSON(e), R"({"timestamp":"","type":"","operation":"","network_icmp_type":255,)"
                       R"("network_icmp_code":9,"event_window_sec":-5,)"
                       R"("event_duration_ms":-9223372036854775808,)"
                       R"("event_uptime_sec":9223372036854775807})");
}

// The lookup-health and owner keys are written whenever they are set, zero
// included (an answered lookup may take under a microsecond, uid 0 is root),
// and left out otherwise.
TEST(AppendJSON, OptionalCountsWrittenWhenSet) {
  Event e;
  e.dns_rtt_us = 0;
  e.dns_unanswered = 0;
  // This is 2^32 - 1, the largest 32-bit user id. Printing it through a signed 32-bit type would
  // give -1.
  e.process_uid = 4294967295u;
  EXPECT_EQ(ToJSON(e), R"({"timestamp":"","type":"","operation":"","dns_rtt_us":0,)"
                       R"("dns_unanswered":0,"process_uid":4294967295})");
  // The same event is changed and encoded again, so the result must depend on the fields' present
  // values alone. The id changes from its largest value to 0 and keeps its key, while the unit,
  // now set, is written before it.
  e.process_uid = 0;
  e.process_unit = "nginx.service";
  EXPECT_EQ(ToJSON(e), R"({"timestamp":"","type":"","operation":"","dns_rtt_us":0,)"
                       R"("dns_unanswered":0,"process_unit":"nginx.service","process_uid":0})");
}

// With every field set, all 78 keys come out, in the record's order, and the
// object parses as JSON with each value where it belongs.
TEST(AppendJSON, AllFieldsInOrder) {
  Event e;
  std::string* strings[] = {&e.timestamp,
                            &e.type,
                            &e.operation,
                            &e.outcome,
                            &e.host_name,
                            &e.app_name,
                            &e.source_name,
                            &e.source_type,
                            &e.vendor,
                            &e.product,
                            &e.app_version,
                            &e.ip_src_address,
                            &e.ip_dst_address,
                            &e.network_protocol,
                            &e.network_direction,
                            &e.dns_domain,
                            &e.dns_type,
                            &e.dns_answers,
                            &e.dns_rcode,
                            &e.dns_flags,
                            &e.process_unit,
                            &e.event_first_seen,
                            &e.event_last_seen,
                            &e.event_config_hash,
                            &e.event_interfaces,
                            &e.event_capture_modes,
                            &e.error_message,
                            &e.message_text};
  for (auto* s : strings) *s = "s";
  e.ip_src_port = e.ip_dst_port = 1;
  e.network_icmp_type = e.network_icmp_code = 1;
  e.network_input_bytes = e.network_output_bytes = e.network_bytes = e.event_count = 1;
  e.event_window_sec = e.event_duration_ms = e.event_uptime_sec = 1;
  e.event_flows_emitted = e.event_dns_emitted = e.event_dropped_packets = 1;
  e.event_netlink_enobufs = e.event_sent = e.event_spooled = e.event_dropped_output = 1;
  e.event_agg_overflows = e.event_ct_new = e.event_ct_destroy = 1;
  e.event_attrib_lookups = e.event_attrib_hits = e.event_attrib_misses = 1;
  e.network_total_input_bytes = e.network_total_output_bytes = 1;
  e.event_update_dumps = e.event_update_entries = e.event_updates_emitted = 1;
  e.event_update_refused = e.event_update_expired = 1;
  e.event_nats_published = e.event_nats_acked = e.event_nats_duplicates = 1;
  e.event_nats_errors = e.event_nats_reconnects = 1;
  e.event_conntrack_acct = true;
  e.dns_rtt_us = e.dns_answered = e.dns_unanswered = e.dns_noerror = e.dns_nxdomain = 1;
  e.dns_servfail = e.dns_refused = e.dns_rcode_other = 1;
  e.dns_rtt_min_us = e.dns_rtt_p50_us = e.dns_rtt_p95_us = e.dns_rtt_max_us = 1;
  e.process_uid = 1;

  const std::vector<std::string> want = {"timestamp",
                                         "type",
                                         "operation",
                                         "outcome",
                                         "host_name",
                                         "app_name",
                                         "source_name",
                                         "source_type",
                                         "vendor",
                                         "product",
                                         "app_version",
                                         "ip_src_address",
                                         "ip_src_port",
                                         "ip_dst_address",
                                         "ip_dst_port",
                                         "network_protocol",
                                         "network_direction",
                                         "network_icmp_type",
                                         "network_icmp_code",
                                         "network_input_bytes",
                                         "network_output_bytes",
                                         "network_bytes",
                                         "network_total_input_bytes",
                                         "network_total_output_bytes",
                                         "dns_domain",
                                         "dns_type",
                                         "dns_answers",
                                         "dns_rcode",
                                         "dns_flags",
                                         "dns_rtt_us",
                                         "dns_answered",
                                         "dns_unanswered",
                                         "dns_noerror",
                                         "dns_nxdomain",
                                         "dns_servfail",
                                         "dns_refused",
                                         "dns_rcode_other",
                                         "dns_rtt_min_us",
                                         "dns_rtt_p50_us",
                                         "dns_rtt_p95_us",
                                         "dns_rtt_max_us",
                                         "process_unit",
                                         "process_uid",
                                         "event_count",
                                         "event_first_seen",
                                         "event_last_seen",
                                         "event_window_sec",
                                         "event_duration_ms",
                                         "event_flows_emitted",
                                         "event_dns_emitted",
                                         "event_dropped_packets",
                                         "event_netlink_enobufs",
                                         "event_sent",
                                         "event_spooled",
                                         "event_dropped_output",
                                         "event_agg_overflows",
                                         "event_ct_new",
                                         "event_ct_destroy",
                                         "event_attrib_lookups",
                                         "event_attrib_hits",
                                         "event_attrib_misses",
                                         "event_update_dumps",
                                         "event_update_entries",
                                         "event_updates_emitted",
                                         "event_update_refused",
                                         "event_update_expired",
                                         "event_nats_published",
                                         "event_nats_acked",
                                         "event_nats_duplicates",
                                         "event_nats_errors",
                                         "event_nats_reconnects",
                                         "event_uptime_sec",
                                         "event_config_hash",
                                         "event_conntrack_acct",
                                         "event_interfaces",
                                         "event_capture_modes",
                                         "error_message",
                                         "message_text"};
  ASSERT_EQ(want.size(), 78u);

  const std::string json = ToJSON(e);
  EXPECT_EQ(json.find(' '), std::string::npos);
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  ASSERT_EQ(parser.parse(json).get(obj), simdjson::SUCCESS) << json;
  std::vector<std::string> got;
  for (auto field : obj) {
    got.emplace_back(field.key);
    if (got.back() == "event_conntrack_acct") {
      EXPECT_TRUE(field.value.is_bool());
    } else if (field.value.is_string()) {
      EXPECT_EQ(std::string_view(field.value.get_string()), "s") << got.back();
    } else {
      EXPECT_EQ(uint64_t(field.value.get_uint64()), 1u) << got.back();
    }
  }
  EXPECT_EQ(got, want);
}

TEST(AppendJSONString, Escapes) {
  // The input is a std::string and not a char pointer because one row begins with a NUL byte; that
  // row gives its length, 7, explicitly. The invalid rows count replacements per byte: e2 82 gives
  // two, while e2 c3 a9 gives one for the e2 and then keeps the valid letter c3 a9.
  struct Case {
    const char* name;
    std::string in, want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short control forms", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x07\x0b\x0e\x1b\x1f", 7),
       R"("\u0000\u0001\u0007\u000b\u000e\u001b\u001f")"},
      {"DEL as it is", "\x7f", "\"\x7f\""},
      {"html-sensitive", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"printable ASCII untouched", " !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~",
       R"(" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbours of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"two, three and four byte letters", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"C1 control and no-break space kept", "\xc2\x85\xc2\xa0", "\"\xc2\x85\xc2\xa0\""},
      {"a real U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      // Each byte that is not part of a valid sequence becomes one U+FFFD.
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"truncated at the end", "a\xc3", R"("a\ufffd")"},
      {"truncated three-byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated before ASCII",
       "\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"truncated before a valid letter", "\xe2\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"never a lead byte", "\xf5\xfe", R"("\ufffd\ufffd")"},
      {"question name with <", "a<b.example.test", R"("a\u003cb.example.test")"},
      {"long plain run", "abcdefghijklmnopqrstuvwxyz0123456789",
       R"("abcdefghijklmnopqrstuvwxyz0123456789")"},
      {"special bytes across eight-byte blocks", "abcdefg\"hijklmno\\pqrstuv\xe2\x80\xa8w",
       R"("abcdefg\"hijklmno\\pqrstuv\u2028w")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The output starts with one character so that the comparison also shows that the function
    // appends, adds its own quotes and leaves earlier text alone.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// Every byte value at every offset of a string longer than two eight-byte
// blocks, so both the block check and the byte loop see each of them. A lone
// non-ASCII byte between ASCII letters is always invalid UTF-8.
TEST(AppendJSONString, EveryByteAtEveryOffset) {
  // A simple model of the escaping rules for one byte, kept apart from the encoder so the two can
  // be compared. It holds just for a byte standing between ASCII letters, where a byte from 0x80
  // up cannot belong to a valid sequence.
  auto escaped = [](unsigned b) -> std::string {
    switch (b) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\t':
        return "\\t";
      case '\n':
        return "\\n";
      case '\f':
        return "\\f";
      case '\r':
        return "\\r";
    }
    if (b >= 0x80) return "\\ufffd";
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      return buf;
    }
    // What remains is ASCII that stands for itself, including 0x7f, which is a control character
    // but is not escaped.
    return std::string(1, static_cast<char>(b));
  };
  // 19 is two blocks of eight and three bytes more: offsets 0 to 7 and 8 to 15 fall into the
  // blocks, 16 to 18 into the rest.
  constexpr size_t kLen = 19;
  // The counter is wider than a byte so that it can reach 256 and end the loop. It also prints as
  // a number in the failure message.
  for (unsigned b = 0; b < 256; b++) {
    for (size_t k = 0; k < kLen; k++) {
      std::string in(kLen, 'a');
      in[k] = static_cast<char>(b);
      const std::string want =
          "\"" + std::string(k, 'a') + escaped(b) + std::string(kLen - 1 - k, 'a') + "\"";
      std::string out;
      AppendJSONString(out, in);
      // An ASSERT stops at the first mismatch; otherwise one wrong rule could print thousands of
      // failures over the 256 * 19 = 4864 inputs.
      ASSERT_EQ(out, want) << "byte " << b << " at " << k;
    }
  }
}

// A text inside an event is written exactly as AppendJSONString writes it,
// at every length around the encoder's block sizes, with any byte at any
// place; what a field's buffer holds past the text's end (here escapes left
// from a longer text) plays no part.
TEST(AppendJSON, FieldTextIsTheEscapedStringAtEveryLength) {
  // The head stops after the colon, because AppendJSONString supplies the opening and closing
  // quotes.
  const std::string head = R"({"timestamp":"","type":"","operation":"","dns_domain":)";
  // This event lives across all rounds, so that its text field keeps its buffer from one round to
  // the next. A new event per round would have no leftovers to test against.
  Event e;
  // The lengths sit just below, at and just above multiples of 8, 16 and 32, where block-wise code
  // changes from one loop to the next.
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47}) {
    for (unsigned b = 0; b < 256; b++) {
      // The lower limit of 1 lets the body run for the empty text too, which has no offset to
      // place a byte at.
      for (size_t k = 0; k < std::max<size_t>(len, 1); k++) {
        std::string in(len, 'a');
        if (len > 0) in[k] = static_cast<char>(b);
        if (len > 0) {  // an empty one is left out
          // Fills 64 bytes with a character that needs escaping, which is more than the longest
          // text of 47, before the shorter text is assigned over it. Code that reads a whole block
          // past the end and acts on it would meet one of these.
          e.dns_domain.assign(64, '<');
          e.dns_domain.assign(in);
          std::string want = head;
          AppendJSONString(want, in);
          want += "}";
          ASSERT_EQ(ToJSON(e), want) << "length " << len << ", byte " << b << " at " << k;
        }
        // The same text in the first, always written field.
        Event t;
        // This field is written even when it is empty, so the length 0 is checked here, where the
        // optional field above has to skip it.
        t.timestamp = in;
        std::string wantFirst = R"({"timestamp":)";
        AppendJSONString(wantFirst, in);
        wantFirst += R"(,"type":"","operation":""})";
        ASSERT_EQ(ToJSON(t), wantFirst) << "length " << len << ", byte " << b << " at " << k;
      }
    }
  }
}

// Worst-case growth: every byte needs the longest escape.
TEST(AppendJSON, WorstCaseEscapesFit) {
  Event e;
  e.message_text = std::string(4096, '\x01');
  e.error_message = std::string(4096, '\xff');
  const std::string json = ToJSON(e);
  const std::string head = R"({"timestamp":"","type":"","operation":"","error_message":")";
  // Each text takes 6 * 4096 = 24576 characters. Around them stand the head, which includes the
  // first opening quote, the piece between the two texts, and two characters for the last quote
  // and the brace.
  ASSERT_EQ(json.size(), head.size() + 6 * 4096 + std::string_view(R"(","message_text":")").size() +
                             6 * 4096 + 2);
  EXPECT_EQ(json.compare(0, head.size(), head), 0);
  // The last 14 characters are two escapes of six each plus the closing quote and brace, so the
  // end of the text is known to be whole and not merely of the right length.
  EXPECT_EQ(json.substr(json.size() - 14), R"(\u0001\u0001"})");
}

}  // namespace
}  // namespace event
