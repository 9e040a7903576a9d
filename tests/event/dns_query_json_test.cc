#include "event/dns_query_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "event/event.h"
#include "net/ip.h"

namespace event::json {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Code texts with something to escape in some, and an empty one (a field
// left out) for code 0 of the flags, as the parser's flag names have.
std::string TypeText(uint16_t c) { return c == 99 ? "T\"<99>" : "TYPE" + std::to_string(c); }
std::string RcodeText(uint8_t c) { return c == 0 ? "NOERROR" : "R&" + std::to_string(c); }
std::string FlagText(uint16_t c) { return c == 0 ? "" : "F" + std::to_string(c); }
const DNSCodeNames kNames{TypeText, RcodeText, FlagText};

net::IPAddr IP(const char* s) { return *net::IPAddr::Parse(s); }

constexpr std::string_view kHost = "web-01", kVersion = "0.5.6", kRenamed = "renamed-host";
constexpr std::string_view kOddHost = "h\"<\x01\xff", kNoText;
constexpr std::string_view kUDP = "UDP", kTCP = "TCP";

// The Event the values stand for, filled field by field as the header says.
Event ToEvent(const DNSQuery& q) {
  Event e;
  e.Stamp(*q.host_name, *q.app_version, q.timestamp);
  e.operation = "dns-query";
  e.outcome = *q.outcome;
  q.ip_src_address->AppendTo(e.ip_src_address);
  e.ip_src_port = q.ip_src_port;
  q.ip_dst_address->AppendTo(e.ip_dst_address);
  e.ip_dst_port = q.ip_dst_port;
  e.network_protocol = *q.network_protocol;
  e.dns_domain = *q.dns_domain;
  e.dns_type = kNames.type(q.dns_type);
  for (size_t i = 0; i < q.dns_answers.size(); i++) {
    if (i != 0) e.dns_answers += ',';
    e.dns_answers += q.dns_answers[i];
  }
  if (q.dns_rcode) e.dns_rcode = kNames.rcode(*q.dns_rcode);
  e.dns_flags = kNames.flags(q.dns_flags);
  e.dns_rtt_us = q.dns_rtt_us;
  if (q.process_unit != nullptr) e.process_unit = *q.process_unit;
  e.process_uid = q.process_uid;
  return e;
}

// One writer takes the cases one after another, twice, as a capture
// thread's writer takes packets: whatever it keeps from the last one (the
// stamp, the second's time text, the addresses' and codes' fields) must
// never leak into the next. Each object must be the general encoder's.
TEST(DNSQueryWriter, WritesTheGeneralEncodersBytes) {
  const std::string none, success("success"), failure("failure");
  const std::string www("www.example.test"), empty,
      escaped("a\"b\\c<d>&\x01\x7f\xc3\xa9\xe2\x80\xa8\xff.");
  const std::string unit("systemd-resolved.service"), oddUnit("u\"<\n");
  const std::vector<std::string> two{"203.0.113.7", "2001:db8::7"}, one{"2001:db8::1"};
  const std::vector<std::string> blanks{"", ""}, oddAnswers{"a\"", "<b>"};
  const net::IPAddr v4a = IP("10.0.0.5"), v4b = IP("10.0.0.6"), res = IP("10.0.0.53");
  const net::IPAddr zoned = IP("fe80::1%eth0"), zonedOther = IP("fe80::1%eth1");
  const Time t = Time{} + seconds(1740816930) + milliseconds(250);

  const auto query = [&](const std::string& domain) {
    DNSQuery q;
    q.host_name = &kHost;
    q.app_version = &kVersion;
    q.timestamp = t;
    q.outcome = &none;
    q.ip_src_address = &v4a;
    q.ip_src_port = 33000;
    q.ip_dst_address = &res;
    q.ip_dst_port = 53;
    q.network_protocol = &kUDP;
    q.dns_domain = &domain;
    q.dns_type = 1;
    q.dns_flags = 0x0100;
    return q;
  };
  struct Case {
    const char* name;
    DNSQuery q;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, auto change) {
    DNSQuery q = query(www);
    change(q);
    cases.push_back({name, q});
  };
  add("a query", [](DNSQuery&) {});
  add("its answer, round trip 0 written, two answers", [&](DNSQuery& q) {
    q.timestamp = t + milliseconds(7);
    q.outcome = &success;
    q.dns_rcode = 0;
    q.dns_answers = two;
    q.dns_rtt_us = 0;
  });
  add("a failure in the next second, another client and codes", [&](DNSQuery& q) {
    q.timestamp = t + seconds(1);
    q.outcome = &failure;
    q.ip_src_address = &v4b;
    q.dns_type = 28;
    q.dns_rcode = 3;
    q.dns_flags = 0x8183;
    q.dns_rtt_us = 1234;
  });
  add("an earlier second, no flags text, type text to escape", [&](DNSQuery& q) {
    q.timestamp = t - seconds(90);
    q.dns_type = 99;
    q.dns_flags = 0;
  });
  add("zero ports, no protocol, root name, one answer", [&](DNSQuery& q) {
    q.ip_src_port = 0;
    q.ip_dst_port = 0;
    q.network_protocol = &kNoText;
    q.dns_domain = &empty;
    q.outcome = &success;
    q.dns_rcode = 0;
    q.dns_answers = one;
  });
  add("answers that are empty texts: only their comma",
      [&](DNSQuery& q) { q.dns_answers = blanks; });
  add("answers to escape", [&](DNSQuery& q) { q.dns_answers = oddAnswers; });
  add("name with bytes to escape", [&](DNSQuery& q) { q.dns_domain = &escaped; });
  add("zoned addresses, over TCP", [&](DNSQuery& q) {
    q.ip_src_address = &zoned;
    q.ip_dst_address = &zonedOther;
    q.network_protocol = &kTCP;
  });
  add("the other zone", [&](DNSQuery& q) {
    q.ip_src_address = &zonedOther;
    q.ip_dst_address = &zoned;
  });
  add("owner with a unit", [&](DNSQuery& q) {
    q.process_unit = &unit;
    q.process_uid = 101;
  });
  add("owner with an empty unit, uid 0 written", [&](DNSQuery& q) {
    q.process_unit = &empty;
    q.process_uid = 0;
  });
  add("unit to escape", [&](DNSQuery& q) {
    q.process_unit = &oddUnit;
    q.process_uid = 7;
  });
  add("renamed host", [&](DNSQuery& q) { q.host_name = &kRenamed; });
  add("stamp to escape, no version", [&](DNSQuery& q) {
    q.host_name = &kOddHost;
    q.app_version = &kNoText;
  });
  add("before the epoch",
      [&](DNSQuery& q) { q.timestamp = Time{} - std::chrono::microseconds(1500); });
  add("the first again", [](DNSQuery&) {});

  DNSQueryWriter w(kNames);
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string want = ToJSON(ToEvent(c.q));
      EXPECT_EQ(w.Write(c.q), want);
      // The same object through the bound and the caller's room.
      const ObjectWriter& ow = w.Prepare(c.q);
      std::string room(ow.Bound(), '\0');
      ASSERT_LE(want.size(), room.size());
      EXPECT_EQ(std::string(room.data(), ow.Write(room.data())), want);
    }
  }
}

}  // namespace
}  // namespace event::json
