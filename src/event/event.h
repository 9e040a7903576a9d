// The one output record of the agent and its JSON form.
//
// An `Event` is a flat value with 73 fields in a fixed order; member names
// are the JSON keys. Builders create a fresh Event (or `Clear` one they
// reuse), call `Stamp`, fill the kind's fields and hand it to the output
// writer. The encoder functions are pure and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace event {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

struct Event {
  std::string timestamp;  // always written
  std::string type;       // always written
  std::string operation;  // always written
  std::string outcome;
  std::string host_name;
  std::string app_name;
  std::string source_name;
  std::string source_type;
  std::string vendor;
  std::string product;
  std::string app_version;
  std::string ip_src_address;
  uint16_t ip_src_port = 0;
  std::string ip_dst_address;
  uint16_t ip_dst_port = 0;
  std::string network_protocol;
  std::string network_direction;
  // "dot" or "doh": a connection that carried encrypted DNS (DNS signals).
  std::string network_dns_encrypted;
  std::optional<uint8_t> network_icmp_type;
  std::optional<uint8_t> network_icmp_code;
  uint64_t network_input_bytes = 0;
  uint64_t network_output_bytes = 0;
  uint64_t network_bytes = 0;
  // A connection's lifetime byte totals, on a close event whose bytes were
  // partly reported by periodic updates before.
  std::optional<uint64_t> network_total_input_bytes;
  std::optional<uint64_t> network_total_output_bytes;
  std::string dns_domain;
  std::string dns_type;
  std::string dns_answers;
  std::string dns_rcode;
  std::string dns_flags;
  // The EDNS client subnet of a message, "198.51.100.0/24" (DNS signals).
  std::string dns_ecs;
  // Lookup health: the round trip of an answered lookup (on its response),
  // and a resolver summary's counts and round-trip quantiles.
  std::optional<uint64_t> dns_rtt_us;
  std::optional<uint64_t> dns_answered;
  std::optional<uint64_t> dns_unanswered;
  std::optional<uint64_t> dns_noerror;
  std::optional<uint64_t> dns_nxdomain;
  std::optional<uint64_t> dns_servfail;
  std::optional<uint64_t> dns_refused;
  std::optional<uint64_t> dns_rcode_other;
  std::optional<uint64_t> dns_rtt_min_us;
  std::optional<uint64_t> dns_rtt_p50_us;
  std::optional<uint64_t> dns_rtt_p95_us;
  std::optional<uint64_t> dns_rtt_max_us;
  // DNS signals per (client, registered domain) and per client and window.
  std::optional<uint64_t> dns_distinct_names;
  std::optional<uint64_t> dns_max_label_len;
  std::optional<uint64_t> dns_label_entropy_milli;
  std::optional<uint64_t> dns_subdomain_bytes;
  std::optional<uint64_t> dns_unusual_queries;  // TXT, NULL and ANY
  std::optional<bool> dns_tunnel_suspect;
  std::optional<uint64_t> dns_distinct_domains;
  std::optional<uint64_t> dns_nxdomain_domains;
  std::optional<bool> dns_dga_suspect;
  // The local owner of a connection: its service unit and user id.
  std::string process_unit;
  std::optional<uint32_t> process_uid;
  uint64_t event_count = 0;
  std::string event_first_seen;
  std::string event_last_seen;
  int64_t event_window_sec = 0;
  int64_t event_duration_ms = 0;
  std::optional<uint64_t> event_flows_emitted;
  std::optional<uint64_t> event_dns_emitted;
  std::optional<uint64_t> event_dropped_packets;
  std::optional<uint64_t> event_netlink_enobufs;
  std::optional<uint64_t> event_sent;
  std::optional<uint64_t> event_spooled;
  std::optional<uint64_t> event_dropped_output;
  std::optional<uint64_t> event_agg_overflows;
  std::optional<uint64_t> event_ct_new;
  std::optional<uint64_t> event_ct_destroy;
  // Socket-owner lookups: only when attribution is on.
  std::optional<uint64_t> event_attrib_lookups;
  std::optional<uint64_t> event_attrib_hits;
  std::optional<uint64_t> event_attrib_misses;
  // Periodic connection updates: only when they are on.
  std::optional<uint64_t> event_update_dumps;
  std::optional<uint64_t> event_update_entries;
  std::optional<uint64_t> event_updates_emitted;
  std::optional<uint64_t> event_update_refused;
  std::optional<uint64_t> event_update_expired;
  // Publishing into a NATS JetStream stream: only in output mode nats.
  std::optional<uint64_t> event_nats_published;
  std::optional<uint64_t> event_nats_acked;
  std::optional<uint64_t> event_nats_duplicates;
  std::optional<uint64_t> event_nats_errors;
  std::optional<uint64_t> event_nats_reconnects;
  int64_t event_uptime_sec = 0;
  std::string event_config_hash;
  std::optional<bool> event_conntrack_acct;
  std::string event_interfaces;
  std::string event_capture_modes;
  std::string error_message;
  std::string message_text;

  // Fills the common fields (timestamp, type, host_name, app_name,
  // source_name, source_type, vendor, product, app_version), overwriting
  // whatever they held.
  void Stamp(std::string_view host, std::string_view version, Time t);

  // Back to a fresh Event's value (every text empty, every number 0, every
  // optional absent) while the texts keep their buffers, so that a builder
  // reusing one Event per thread does not allocate for texts that fit.
  void Clear();

  // Events are made and freed at the rate of observations, mostly on the
  // thread that built them: each thread keeps the memory of the last few it
  // freed for the next ones it makes (make_unique and delete use these).
  static void* operator new(std::size_t n);
  static void operator delete(void* p, std::size_t n) noexcept;
};

// "2025-03-01T08:15:30.250Z": UTC, milliseconds truncated, always three digits.
// Instants before 1970 round down to the millisecond as well (floor, not
// toward zero), so the text never names a later millisecond than the instant.
std::string FormatTime(Time t);

// Appends FormatTime(t) to `out` without a temporary (hot paths).
void AppendTime(std::string& out, Time t);

// 1 "ICMP", 6 "TCP", 17 "UDP", 58 "IPV6-ICMP", anything else "".
std::string_view ProtoName(uint8_t proto);

// Appends the event's compact JSON object to `out` (key order, omissions and
// escapes as the collector expects them).
void AppendJSON(std::string& out, const Event& e);

// The same object written at `out`, which must have room for JSONBound(e)
// bytes, all of which it may overwrite (it stores some texts in whole
// blocks); returns the end of the object. For callers that keep their own
// buffer.
char* WriteJSON(char* out, const Event& e);

// The room WriteJSON needs for `e`: a bound from the fields' widest forms,
// not the object's length.
size_t JSONBound(const Event& e);

// The event's JSON object as a new string.
std::string ToJSON(const Event& e);

// Appends `s` as a JSON string literal (quotes included) with the encoder's
// escapes: \" \\ \b \t \n \f \r, other controls as \u00xx, < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace event
