#include "event/event.h"
#include "event/json_write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "event/fields.h"

namespace event {
namespace {

using namespace std::chrono;

Time At(year_month_day d, milliseconds ms = {}) {
  return Time(sys_days(d).time_since_epoch() + ms);
}

TEST(FormatTime, Cases) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  } kCases[] = {
      {"epoch", Time{}, "1970-01-01T00:00:00.000Z"},
      {"example", At(2025y / March / 1, 8h + 15min + 30s + 250ms), "2025-03-01T08:15:30.250Z"},
      {"999.9 ms stays in its second",
       At(2025y / March / 1, 8h + 15min + 30s) + microseconds(999900), "2025-03-01T08:15:30.999Z"},
      {"one nanosecond short of the next day", At(2025y / December / 31, 24h) - nanoseconds(1),
       "2025-12-31T23:59:59.999Z"},
      {"three digits for 1 ms", At(2025y / March / 1, 1ms), "2025-03-01T00:00:00.001Z"},
      {"three digits for 10 ms", At(2025y / March / 1, 10ms), "2025-03-01T00:00:00.010Z"},
      {"three digits for 100 ms", At(2025y / March / 1, 100ms), "2025-03-01T00:00:00.100Z"},
      {"leap day", At(2024y / February / 29, 23h + 59min + 59s + 999ms),
       "2024-02-29T23:59:59.999Z"},
      {"leap century", At(2000y / February / 29), "2000-02-29T00:00:00.000Z"},
      {"no leap day in 2100", At(2100y / February / 28, 24h), "2100-03-01T00:00:00.000Z"},
      // Before 1970 the millisecond is rounded down, not toward zero.
      {"one nanosecond before the epoch", Time{} - nanoseconds(1), "1969-12-31T23:59:59.999Z"},
      {"1.0005 s before the epoch", Time{} - microseconds(1000500), "1969-12-31T23:59:58.999Z"},
      {"whole millisecond before the epoch", Time{} - 1ms, "1969-12-31T23:59:59.999Z"},
      {"long before the epoch", At(1900y / January / 1, 12h + 345ms), "1900-01-01T12:00:00.345Z"},
      // The ends of the clock's range must not overflow.
      {"latest instant", Time::max(), "2262-04-11T23:47:16.854Z"},
      {"earliest instant", Time::min(), "1677-09-21T00:12:43.145Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

TEST(FormatTime, AppendKeepsWhatIsThere) {
  std::string s = "at ";
  AppendTime(s, Time{} + 1500ms);
  EXPECT_EQ(s, "at 1970-01-01T00:00:01.500Z");
}

// The kept text of a second serves only that second: instants in a row,
// forwards and back, across midnight, the epoch and the clock's ends, each
// read as FormatTime reads it.
TEST(TimeText, EachInstantAsFormatTime) {
  const Time base = At(2025y / March / 1, 23h + 59min + 59s);
  const Time kSeq[] = {base,          base + 1ms,          base + 999ms,     base + 1s,
                       base + 1005ms, base + 1ms,          base - 1ns,       Time{},
                       Time{} - 1ns,  Time{} - 999ms,      Time{} - 1001ms,  Time{} + 1ms,
                       Time::max(),   Time::max() - 999ms, Time::min(),      base + 2ms};
  json::TimeText times;
  char buf[json::kMaxTime];
  for (const Time t : kSeq) {
    SCOPED_TRACE(FormatTime(t));
    EXPECT_EQ(std::string(buf, times.Write(buf, t)), FormatTime(t));
  }
}

TEST(ProtoName, KnownAndUnknown) {
  EXPECT_EQ(ProtoName(1), "ICMP");
  EXPECT_EQ(ProtoName(6), "TCP");
  EXPECT_EQ(ProtoName(17), "UDP");
  EXPECT_EQ(ProtoName(58), "IPV6-ICMP");
  for (int p : {0, 2, 41, 47, 132, 255}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ProtoName(static_cast<uint8_t>(p)), "");
  }
}

TEST(Stamp, OverwritesCommonFieldsOnly) {
  Event e;
  e.timestamp = "stale";
  e.type = "stale";
  e.host_name = "a much longer stale host name than the new one";
  e.app_name = e.source_name = e.source_type = e.vendor = e.product = e.app_version = "x";
  e.operation = "agent-heartbeat";
  e.outcome = "success";
  e.message_text = "kept";
  e.Stamp("web-01", "0.5.6", At(2025y / March / 1, 8h + 15min + 30s + 250ms));
  EXPECT_EQ(e.timestamp, "2025-03-01T08:15:30.250Z");
  EXPECT_EQ(e.type, "network");
  EXPECT_EQ(e.host_name, "web-01");
  EXPECT_EQ(e.app_name, "tnw-ferrowatch");
  EXPECT_EQ(e.source_name, "tnw-ferrowatch");
  EXPECT_EQ(e.source_type, "host-network");
  EXPECT_EQ(e.vendor, "tarnwick");
  EXPECT_EQ(e.product, "ferrowatch");
  EXPECT_EQ(e.app_version, "0.5.6");
  EXPECT_EQ(e.operation, "agent-heartbeat");
  EXPECT_EQ(e.outcome, "success");
  EXPECT_EQ(e.message_text, "kept");
}

// Every field holding a value that is written: texts too long to sit inside
// the string itself, numbers not 0, optionals present.
Event Full() {
  Event e;
#define FW_SET_ALWAYS(name) e.name = "a value of " #name " long enough to need a heap buffer";
#define FW_SET_STR(name) FW_SET_ALWAYS(name)
#define FW_SET_U16(name) e.name = 7;
#define FW_SET_U64(name) e.name = 7;
#define FW_SET_I64(name) e.name = -7;
#define FW_SET_OPT8(name) e.name = 0;
#define FW_SET_OPT32(name) e.name = 0;
#define FW_SET_OPT64(name) e.name = 0;
#define FW_SET_OPTB(name) e.name = false;
#define FW_SET(kind, name) FW_SET_##kind(name)
  FW_EVENT_FIELDS(FW_SET)
#undef FW_SET
  return e;
}

// A reused Event, cleared, reads as a fresh one on the wire whatever it held
// before, and a kind built into it comes out as from a fresh Event; its texts
// keep their buffers for the next event.
TEST(Clear, ReusedEventEncodesAsAFreshOne) {
  Event e = Full();
  const size_t domainCap = e.dns_domain.capacity();
  e.Clear();
  EXPECT_EQ(ToJSON(e), ToJSON(Event{}));
  EXPECT_EQ(ToJSON(e), R"({"timestamp":"","type":"","operation":""})");
  EXPECT_EQ(e.dns_domain.capacity(), domainCap);

  const auto fill = [](Event& x) {
    x.Stamp("web-01", "0.5.6", At(2025y / March / 1, 8h));
    x.operation = "dns-query";
    x.dns_domain = "www.example.test";
    x.dns_type = "A";
    x.ip_src_address = "10.0.0.5";
    x.ip_src_port = 53124;
    x.network_protocol = "UDP";
  };
  Event fresh;
  fill(fresh);
  fill(e);
  EXPECT_EQ(ToJSON(e), ToJSON(fresh));
}

}  // namespace
}  // namespace event
