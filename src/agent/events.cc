#include "agent/events.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "agg/aggregator.h"
#include "attrib/attributor.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "dnsparse/dnsparse.h"
#include "enrich/dns_health.h"
#include "flows/flow.h"
#include "config/config.h"
#include "net/ip.h"
#include "signals/tables.h"

namespace agent {
namespace {

std::unique_ptr<event::Event> Stamped(const Origin& o, event::Time t) {
  auto e = std::make_unique<event::Event>();
  e->Stamp(o.host, o.version, t);
  return e;
}

// The byte counts of a connection as the host saw them, and their sum.
void SetBytes(event::Event& e, uint64_t input, uint64_t output) {
  e.network_input_bytes = input;
  e.network_output_bytes = output;
  e.network_bytes = input + output;
}

// windowSec is stored as passed, not worked out from first and last, which only bound the
// sightings within the window.
void SetWindow(event::Event& e, uint64_t count, event::Time first, event::Time last,
               int64_t windowSec) {
  e.event_count = count;
  e.event_first_seen = event::FormatTime(first);
  e.event_last_seen = event::FormatTime(last);
  e.event_window_sec = windowSec;
}

// The outcomes of a "dns-query" event, made once: the DNS writer is handed
// one per packet.
const std::string kNoOutcome;
const std::string kSuccess("success");
const std::string kFailure("failure");

}  // namespace

std::unique_ptr<event::Event> FlowEvent(const Origin& o, const flows::Flow& f,
                                        std::string_view proto, std::string_view dir, bool acct) {
  auto e = Stamped(o, f.Time);
  if (f.Kind == flows::FlowClosed) {
    e->operation = "network-connection-close";
    if (acct) SetBytes(*e, f.InputBytes, f.OutputBytes);
  } else if (f.Kind == flows::FlowUpdate) {
    e->operation = "network-connection-update";
    if (acct) SetBytes(*e, f.InputBytes, f.OutputBytes);
  } else {
    e->operation = "network-connection";
  }
  e->outcome = "success";
  f.SrcIP.AppendTo(e->ip_src_address);
  e->ip_src_port = f.SrcPort;
  f.DstIP.AppendTo(e->ip_dst_address);
  e->ip_dst_port = f.DstPort;
  e->network_protocol = proto;
  e->network_direction = dir;
  if (f.HasICMP) {
    e->network_icmp_type = f.ICMPType;
    e->network_icmp_code = f.ICMPCode;
  }
  return e;
}

std::unique_ptr<event::Event> FlowSummaryEvent(const Origin& o, const agg::FlowEntry& row,
                                               int64_t windowSec, bool acct) {
  auto e = Stamped(o, row.Stat.LastSeen);
  e->operation = "network-flow-summary";
  e->outcome = "success";
  row.Key.SrcIP.AppendTo(e->ip_src_address);
  row.Key.DstIP.AppendTo(e->ip_dst_address);
  e->ip_dst_port = row.Key.DstPort;
  e->network_protocol = row.Key.Protocol;
  e->network_direction = row.Key.Direction;
  e->network_dns_encrypted = row.Key.Encrypted;
  e->process_unit = row.Key.Unit;
  e->process_uid = row.Key.Uid;
  if (acct) SetBytes(*e, row.Stat.InputBytes, row.Stat.OutputBytes);
  SetWindow(*e, row.Stat.Count, row.Stat.FirstSeen, row.Stat.LastSeen, windowSec);
  return e;
}

std::unique_ptr<event::Event> DNSEvent(const Origin& o, const dnsparse::Message& m,
                                       const DNSEndpoints& ends, event::Time t) {
  auto e = Stamped(o, t);
  e->operation = "dns-query";
  // A query has no outcome yet; a response succeeded only with NOERROR.
  if (m.Response) {
    e->outcome = m.Rcode == 0 ? "success" : "failure";
    e->dns_rcode = dnsparse::RcodeName(m.Rcode);
  }
  e->dns_domain = m.Question;
  e->dns_type = dnsparse::TypeName(m.QType);
  m.AppendAnswersText(e->dns_answers);
  e->dns_flags = m.FlagNames();
  ends.clientIP.AppendTo(e->ip_src_address);
  e->ip_src_port = ends.clientPort;
  ends.serverIP.AppendTo(e->ip_dst_address);
  e->ip_dst_port = ends.serverPort;
  e->network_protocol = ends.protocol;
  return e;
}

DNSQueryWriter::DNSQueryWriter()
    : w_(event::json::DNSCodeNames{dnsparse::TypeName, dnsparse::RcodeName, dnsparse::FlagNames}) {}

void DNSQueryWriter::fill(const Origin& o, const dnsparse::Message& m, const DNSEndpoints& ends,
                          event::Time t, std::optional<uint64_t> rtt,
                          const std::optional<attrib::Owner>& owner) {
  // The fields DNSEvent and SetOwner fill, from the same values.
  q_.host_name = &o.host;
  q_.app_version = &o.version;
  q_.timestamp = t;
  q_.outcome = !m.Response ? &kNoOutcome : m.Rcode == 0 ? &kSuccess : &kFailure;
  q_.ip_src_address = &ends.clientIP;
  q_.ip_src_port = ends.clientPort;
  q_.ip_dst_address = &ends.serverIP;
  q_.ip_dst_port = ends.serverPort;
  q_.network_protocol = &ends.protocol;
  q_.dns_domain = &m.Question;
  q_.dns_type = m.QType;
  // The answers' texts are made here, where they are written, into one text
  // whose buffer the next packet reuses: the writer escapes and joins its
  // span's texts, and escaping the joined text is the same (a comma needs
  // no escape).
  answers_.clear();
  m.AppendAnswersText(answers_);
  q_.dns_answers = std::span<const std::string>(&answers_, answers_.empty() ? 0 : 1);
  q_.dns_rcode = m.Response ? std::optional<uint8_t>(m.Rcode) : std::nullopt;
  q_.dns_flags = m.Flags;
  q_.dns_rtt_us = rtt;
  q_.process_unit = owner ? &owner->unit : nullptr;
  q_.process_uid = owner ? std::optional<uint32_t>(owner->uid) : std::nullopt;
}

const event::json::ObjectWriter& DNSQueryWriter::Prepare(
    const Origin& o, const dnsparse::Message& m, const DNSEndpoints& ends, event::Time t,
    std::optional<uint64_t> rtt, const std::optional<attrib::Owner>& owner) {
  fill(o, m, ends, t, rtt, owner);
  return w_.Prepare(q_);
}

std::string_view DNSQueryWriter::Write(const Origin& o, const dnsparse::Message& m,
                                       const DNSEndpoints& ends, event::Time t,
                                       std::optional<uint64_t> rtt,
                                       const std::optional<attrib::Owner>& owner) {
  fill(o, m, ends, t, rtt, owner);
  return w_.Write(q_);
}

std::unique_ptr<event::Event> DNSSummaryEvent(const Origin& o, const agg::DNSEntry& row,
                                              int64_t windowSec) {
  auto e = Stamped(o, row.Stat.LastSeen);
  e->operation = "dns-summary";
  e->dns_domain = row.Key.Domain;
  e->dns_type = row.Key.QType;
  row.Key.SrcIP.AppendTo(e->ip_src_address);
  e->dns_answers = row.Stat.Answers;
  e->dns_rcode = row.Stat.RcodeName;
  e->dns_flags = row.Stat.Flags;
  e->network_protocol = row.Key.Protocol;
  SetWindow(*e, row.Stat.Count, row.Stat.FirstSeen, row.Stat.LastSeen, windowSec);
  return e;
}

namespace {

void setSignalsOwner(event::Event& e, const signals::Owner& o) {
  if (!o.known) return;
  e.process_unit = o.unit;
  e.process_uid = o.uid;
}

}  // namespace

std::unique_ptr<event::Event> DomainSummaryEvent(const Origin& o, const signals::DomainRow& r,
                                                 int64_t windowSec) {
  auto e = Stamped(o, r.last);
  e->operation = "dns-domain-summary";
  r.client.AppendTo(e->ip_src_address);
  e->dns_domain = r.domain;
  setSignalsOwner(*e, r.owner);
  e->dns_nxdomain = r.nxdomain;
  e->dns_distinct_names = r.distinctNames;
  e->dns_max_label_len = r.longestLabel;
  e->dns_label_entropy_milli = r.entropyMilli;
  e->dns_subdomain_bytes = r.subdomainBytes;
  e->dns_unusual_queries = r.unusualTypes;
  e->dns_tunnel_suspect = r.tunnelSuspect;
  SetWindow(*e, r.queries, r.first, r.last, windowSec);
  return e;
}

std::unique_ptr<event::Event> ClientSummaryEvent(const Origin& o, const signals::ClientRow& r,
                                                 int64_t windowSec) {
  auto e = Stamped(o, r.last);
  e->operation = "dns-client-summary";
  r.client.AppendTo(e->ip_src_address);
  setSignalsOwner(*e, r.owner);
  e->dns_nxdomain = r.nxdomain;
  e->dns_distinct_domains = r.distinctDomains;
  e->dns_nxdomain_domains = r.nxdomainDomains;
  e->dns_dga_suspect = r.dgaSuspect;
  SetWindow(*e, r.queries, r.first, r.last, windowSec);
  return e;
}

// Carries no first and last sighting, so it sets the count and window itself instead of through
// SetWindow.
std::unique_ptr<event::Event> ResolverSummaryEvent(const Origin& o,
                                                   const enrich::ResolverSummary& s,
                                                   event::Time t, int64_t windowSec) {
  using enrich::RcodeBucket;
  auto e = Stamped(o, t);
  e->operation = "dns-resolver-summary";
  s.Client.AppendTo(e->ip_src_address);
  s.Resolver.AppendTo(e->ip_dst_address);
  e->event_count = s.Queries;
  e->event_window_sec = windowSec;
  e->dns_answered = s.Answered;
  e->dns_unanswered = s.Unanswered;
  const auto rcode = [&s](RcodeBucket b) { return s.Rcodes[static_cast<size_t>(b)]; };
  e->dns_noerror = rcode(RcodeBucket::kNoError);
  e->dns_nxdomain = rcode(RcodeBucket::kNXDomain);
  e->dns_servfail = rcode(RcodeBucket::kServFail);
  e->dns_refused = rcode(RcodeBucket::kRefused);
  e->dns_rcode_other = rcode(RcodeBucket::kOther);
  // With no answer there is no round trip to report, and zeros would read as instant replies.
  if (s.Answered > 0) {
    e->dns_rtt_min_us = s.RttMinUs;
    e->dns_rtt_p50_us = s.RttP50Us;
    e->dns_rtt_p95_us = s.RttP95Us;
    e->dns_rtt_max_us = s.RttMaxUs;
  }
  return e;
}

std::unique_ptr<event::Event> StartupEvent(const Origin& o, event::Time t,
                                           const StartupFacts& facts) {
  auto e = Stamped(o, t);
  e->operation = "agent-startup";
  e->outcome = "success";
  e->event_config_hash = facts.configHash;
  e->event_capture_modes = facts.modes;
  e->event_conntrack_acct = facts.acct;
  std::string_view scope = "off";
  if (facts.hasCapture) {
    e->event_interfaces = facts.interfaces;
    scope = facts.scope;
  }
  e->message_text = fmt::format("{} {} started; output={}; dns-scope={}; self-exclusion={}",
                                base::kProgramName, o.version, facts.outputDesc, scope,
                                facts.self);
  return e;
}

std::string SelfExclusionText(const config::Config& c) {
  if (c.Exclude.Self && !c.Exclude.natsServers.empty()) {
    std::string s = base::Join(c.Exclude.natsServers, ",");
    if (!c.Exclude.natsNames.empty()) s += " (each address as the sink connects)";
    return s;
  }
  const auto [addr, port] = c.SelfEndpoint();
  if (!c.Exclude.Self || port == 0) return "none";
  if (!addr.empty()) return fmt::format("{}:{}", addr, port);
  if (!c.Exclude.selfName.empty()) {
    return fmt::format("{}:{} (each address as the sink connects)", c.Exclude.selfName, port);
  }
  return "none";
}

std::unique_ptr<event::Event> HeartbeatEvent(const Origin& o, event::Time t, const Counters& c) {
  auto e = Stamped(o, t);
  e->operation = "agent-heartbeat";
  e->outcome = "success";
  e->event_uptime_sec = c.uptimeSec;
  e->event_config_hash = c.configHash;
  e->event_flows_emitted = c.flowsSeen;
  e->event_dns_emitted = c.dnsSeen;
  e->event_dropped_packets = c.droppedPackets;
  e->event_netlink_enobufs = c.enobufs;
  e->event_sent = c.sent;
  e->event_spooled = c.spooled;
  e->event_dropped_output = c.droppedOutput;
  e->event_agg_overflows = c.aggOverflows;
  if (c.conntrack) {
    e->event_conntrack_acct = c.conntrack->acct;
    e->event_ct_new = c.conntrack->ctNew;
    e->event_ct_destroy = c.conntrack->ctDestroy;
  }
  if (c.attrib) {
    e->event_attrib_lookups = c.attrib->lookups;
    e->event_attrib_hits = c.attrib->hits;
    e->event_attrib_misses = c.attrib->misses;
  }
  if (c.updates) {
    e->event_update_dumps = c.updates->dumps;
    e->event_update_entries = c.updates->entries;
    e->event_updates_emitted = c.updates->emitted;
    e->event_update_refused = c.updates->refused;
    e->event_update_expired = c.updates->expired;
  }
  if (c.nats) {
    e->event_nats_published = c.nats->published;
    e->event_nats_acked = c.nats->acked;
    e->event_nats_duplicates = c.nats->duplicates;
    e->event_nats_errors = c.nats->errors;
    e->event_nats_reconnects = c.nats->reconnects;
  }
  return e;
}

// Shares the "agent-startup" operation with StartupEvent but sets no capture modes or accounting
// state; the caller's message says what happened.
std::unique_ptr<event::Event> ReloadEvent(const Origin& o, event::Time t,
                                          std::string_view configHash, std::string message) {
  auto e = Stamped(o, t);
  e->operation = "agent-startup";
  e->outcome = "success";
  e->event_config_hash = configHash;
  e->message_text = std::move(message);
  return e;
}

// The cause goes in error_message, while message_text stays fixed whatever the error.
std::unique_ptr<event::Event> ReloadErrorEvent(const Origin& o, event::Time t,
                                               std::string_view error) {
  auto e = Stamped(o, t);
  e->operation = "application-error";
  e->outcome = "failure";
  e->error_message = error;
  e->message_text = "config reload failed; continuing with the previous configuration";
  return e;
}

}  // namespace agent
