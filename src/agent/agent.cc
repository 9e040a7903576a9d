/*
 * Turns observed flows and DNS payloads into events, either one by one or folded into the
 * aggregator and drained later as summary rows. Both paths count their input before consulting the
 * configuration, then hand finished events to the queue. The configuration is a shared pointer to
 * a const record: a reload swaps the pointer, and work in progress keeps the snapshot it took.
 * Startup and heartbeat events also read the flow watcher and the DNS capture, either of which may
 * be null, and the heartbeat reports the counters the other paths raise.
 */
#include "agent/agent.h"

#include <fmt/format.h>

#include <span>

#include "agg/aggregator.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "capture/decode.h"
#include "dnsparse/dnsparse.h"
#include "output/writer.h"

namespace agent {

// An empty list means none of these settings changed; other differences, such as a new batch size,
// are not reported.
std::vector<std::string> restartNeeded(const config::Config& prev, const config::Config& next) {
  std::vector<std::string> list;
  const auto& pd = prev.Capture.DNS;
  const auto& nd = next.Capture.DNS;
  // Interface lists compare as their joined text: the capture opens them in
  // this order, so a reordering is a different capture too.
  if (pd.Enabled != nd.Enabled ||
      base::Join(pd.Interfaces, ",") != base::Join(nd.Interfaces, ",") || pd.Scope != nd.Scope) {
    list.emplace_back("capture.dns");
  }
  if (prev.Capture.Flows.Enabled != next.Capture.Flows.Enabled) {
    list.emplace_back("capture.flows.enabled");
  }
  if (prev.Output.Mode != next.Output.Mode || prev.Output.URL != next.Output.URL) {
    list.emplace_back("output");
  }
  return list;
}

Agent::Agent(std::shared_ptr<const config::Config> cfg, std::string cfgPathIn,
             std::string versionIn, output::Stats& statsIn, agg::Aggregator& aggrIn,
             EventQueue& outIn)
    : cfgPtr(std::move(cfg)),
      cfgPath(std::move(cfgPathIn)),
      version(std::move(versionIn)),
      stats(statsIn),
      aggr(aggrIn),
      out(outIn),
      started(std::chrono::steady_clock::now()) {}

// The caller passes its own snapshot, so a reload landing meanwhile does not change the host name.
// `t` is the time of what is reported, which for summaries is not the moment of building.
std::unique_ptr<event::Event> Agent::newEvent(const config::Config& c, event::Time t) const {
  auto e = std::make_unique<event::Event>();
  e->Stamp(c.HostName, version, t);
  return e;
}

void Agent::onFlow(const flows::Flow& f) {
  // Counted before any filter: the heartbeat reports what the kernel handed
  // over, not what survived the configuration.
  flowSeen.fetch_add(1, std::memory_order_relaxed);
  {
    // Holding the shared pointer keeps this record alive while the filters read it, even if
    // reload() replaces it; the block lets go of it before the flow is handed on.
    const std::shared_ptr<const config::Config> c = cfg();
    if (!c->WantProto(f.Proto)) return;
    if (f.Outbound ? !c->Capture.Flows.Outbound : !c->Capture.Flows.Inbound) return;
    // The destination is tested whatever the direction: for an inbound
    // connection that is this host's own service port.
    if (c->Excluded(f.DstIP, f.DstPort)) return;
  }
  const std::string_view proto = event::ProtoName(f.Proto);
  if (proto.empty()) return;
  const std::string_view dir = f.Outbound ? "outbound" : "inbound";

  if (!cfg()->Aggregate.Enabled) {
    emitFlow(proto, dir, f);
    return;
  }
  agg::FlowKey key{std::string(dir), std::string(proto), f.SrcIP, f.DstIP, f.DstPort};
  // With aggregation on, a close only adds its bytes to the row and yields no event of its own; a
  // new connection adds zero bytes and may yield a detail event.
  if (f.Kind == flows::FlowClosed) {
    (void)aggr.AddFlow(key, f.InputBytes, f.OutputBytes, f.Time);
    return;
  }
  const bool newDst = aggr.AddFlow(key, 0, 0, f.Time);
  if (newDst && cfg()->Aggregate.DetailNewDestinations) emitFlow(proto, dir, f);
}

void Agent::emitFlow(std::string_view proto, std::string_view dir, const flows::Flow& f) {
  auto e = newEvent(*cfg(), f.Time);
  if (f.Kind == flows::FlowClosed) {
    e->operation = "network-connection-close";
    // Without accounting the byte fields stay unset, so zero counts are not passed off as measured
    // traffic.
    if (acct) {
      e->network_input_bytes = f.InputBytes;
      e->network_output_bytes = f.OutputBytes;
      e->network_bytes = f.InputBytes + f.OutputBytes;
    }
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
  // ICMP type 0 is a real value (echo reply), so the flag decides, not the number.
  if (f.HasICMP) {
    e->network_icmp_type = f.ICMPType;
    e->network_icmp_code = f.ICMPCode;
  }
  out.Enqueue(std::move(e));
}

void Agent::onDNS(const capture::Observation& o) {
  base::Result<dnsparse::Message> parsed =
      dnsparse::Parse(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()));
  if (!parsed) {
    parseErrs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  dnsSeen.fetch_add(1, std::memory_order_relaxed);
  const dnsparse::Message& m = *parsed;
  const event::Time now = event::Clock::now();
  std::string answers = base::Join(m.Answers, ",");
  std::string rcode;
  std::string_view outcome;
  if (m.Response) {
    rcode = dnsparse::RcodeName(m.Rcode);
    outcome = m.Rcode == 0 ? "success" : "failure";
  }
  // The querying client is the source of a query and the destination of a
  // response, so both halves of an exchange land on the same key.
  const net::IPAddr& clientIP = m.Response ? o.DstIP : o.SrcIP;
  const uint16_t clientPort = m.Response ? o.DstPort : o.SrcPort;
  const net::IPAddr& serverIP = m.Response ? o.SrcIP : o.DstIP;
  const uint16_t serverPort = m.Response ? o.SrcPort : o.DstPort;

  const std::shared_ptr<const config::Config> c = cfg();
  if (c->Aggregate.Enabled) {
    // The moves give up `answers` and `rcode`, which works only because this branch returns before
    // the event below would use them. The key holds neither the server nor a port.
    aggr.AddDNS(agg::DNSKey{clientIP, m.Question, dnsparse::TypeName(m.QType)}, std::move(answers),
                std::move(rcode), m.FlagNames(), now);
    return;
  }
  auto e = newEvent(*c, now);
  e->operation = "dns-query";
  e->outcome = outcome;
  e->dns_domain = m.Question;
  e->dns_type = dnsparse::TypeName(m.QType);
  e->dns_answers = std::move(answers);
  e->dns_rcode = std::move(rcode);
  e->dns_flags = m.FlagNames();
  clientIP.AppendTo(e->ip_src_address);
  e->ip_src_port = clientPort;
  serverIP.AppendTo(e->ip_dst_address);
  e->ip_dst_port = serverPort;
  e->network_protocol = "UDP";
  out.Enqueue(std::move(e));
}

void Agent::flushAggregates(bool early) {
  if (!cfg()->Aggregate.Enabled) return;
  agg::Drained rows = aggr.Drain(early);
  const std::shared_ptr<const config::Config> c = cfg();
  const int64_t window = c->Aggregate.WindowSeconds;
  for (const agg::FlowEntry& r : rows.flows) {
    // Stamped with the last sighting rather than the time of the drain, so a row flushed late
    // still carries the time of its traffic.
    auto e = newEvent(*c, r.Stat.LastSeen);
    e->operation = "network-flow-summary";
    e->outcome = "success";
    r.Key.SrcIP.AppendTo(e->ip_src_address);
    r.Key.DstIP.AppendTo(e->ip_dst_address);
    e->ip_dst_port = r.Key.DstPort;
    e->network_protocol = r.Key.Protocol;
    e->network_direction = r.Key.Direction;
    e->event_count = r.Stat.Count;
    if (acct) {
      e->network_input_bytes = r.Stat.InputBytes;
      e->network_output_bytes = r.Stat.OutputBytes;
      e->network_bytes = r.Stat.InputBytes + r.Stat.OutputBytes;
    }
    e->event_first_seen = event::FormatTime(r.Stat.FirstSeen);
    e->event_last_seen = event::FormatTime(r.Stat.LastSeen);
    e->event_window_sec = window;
    out.Enqueue(std::move(e));
  }
  for (const agg::DNSEntry& r : rows.dns) {
    auto e = newEvent(*c, r.Stat.LastSeen);
    e->operation = "dns-summary";
    e->dns_domain = r.Key.Domain;
    e->dns_type = r.Key.QType;
    r.Key.SrcIP.AppendTo(e->ip_src_address);
    e->dns_answers = r.Stat.Answers;
    e->dns_rcode = r.Stat.RcodeName;
    e->dns_flags = r.Stat.Flags;
    e->network_protocol = "UDP";
    e->event_count = r.Stat.Count;
    e->event_first_seen = event::FormatTime(r.Stat.FirstSeen);
    e->event_last_seen = event::FormatTime(r.Stat.LastSeen);
    e->event_window_sec = window;
    out.Enqueue(std::move(e));
  }
}

// Needs `flowW`, `dnsCap` and `acct` settled beforehand: a null watcher omits the accounting
// field, and a null capture gives scope "off" with no interfaces.
void Agent::emitStartup(std::string_view modes, std::string_view outDesc) {
  const std::shared_ptr<const config::Config> c = cfg();
  auto e = newEvent(*c, event::Clock::now());
  e->operation = "agent-startup";
  e->outcome = "success";
  e->event_config_hash = c->Hash();
  e->event_capture_modes = modes;
  if (flowW != nullptr) e->event_conntrack_acct = acct;
  std::string scope = "off";
  if (dnsCap != nullptr) {
    e->event_interfaces = dnsCap->Interfaces();
    scope = dnsCap->Scope();
  }
  const auto [selfAddr, selfPort] = c->SelfEndpoint();
  e->message_text = fmt::format("{} {} started; output={}; dns-scope={}; self-exclusion={}:{}",
                                base::kProgramName, version, outDesc, scope, selfAddr, selfPort);
  // Copied because the event, and its text with it, is moved into the queue before the line is
  // logged.
  std::string msg = e->message_text;
  out.EnqueueAlways(std::move(e));
  base::Log(msg);
}

void Agent::emitHeartbeat() {
  const std::shared_ptr<const config::Config> c = cfg();
  auto e = newEvent(*c, event::Clock::now());
  e->operation = "agent-heartbeat";
  e->outcome = "success";
  // The steady clock keeps the uptime unaffected by changes to the wall clock.
  e->event_uptime_sec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  e->event_config_hash = c->Hash();
  // The count is taken before the filters, so it can exceed the number of flow events queued; the
  // DNS count likewise includes messages that were only aggregated.
  e->event_flows_emitted = flowSeen.load();
  e->event_dns_emitted = dnsSeen.load();
  e->event_dropped_packets = dnsCap != nullptr ? dnsCap->Drops() : 0;
  e->event_netlink_enobufs = flowW != nullptr ? flowW->Enobufs() : 0;
  e->event_sent = stats.Sent.load();
  e->event_spooled = stats.Spooled.load();
  e->event_dropped_output =
      stats.DroppedQueue.load() + stats.DroppedRate.load() + stats.DroppedSpool.load();
  e->event_agg_overflows = aggr.Overflows();
  if (flowW != nullptr) {
    e->event_conntrack_acct = acct;
    const auto [ctNew, ctDestroy] = flowW->Received();
    e->event_ct_new = ctNew;
    e->event_ct_destroy = ctDestroy;
  }
  out.EnqueueAlways(std::move(e));
}

// Loads the whole file before publishing anything, so one that fails to load leaves the running
// configuration untouched and yields an error event stamped from it.
void Agent::reload() {
  const std::shared_ptr<const config::Config> prev = cfg();
  base::Result<config::Config> loaded = config::Load(cfgPath);
  if (!loaded) {
    base::Log(fmt::format("reload FAILED, keeping the previous config: {}", loaded.error().text()));
    auto e = newEvent(*prev, event::Clock::now());
    e->operation = "application-error";
    e->outcome = "failure";
    e->error_message = loaded.error().text();
    e->message_text = "config reload failed; continuing with the previous configuration";
    out.EnqueueAlways(std::move(e));
    return;
  }
  auto next = std::make_shared<const config::Config>(std::move(*loaded));
  const std::vector<std::string> restart = restartNeeded(*prev, *next);
  // Readers of the pointer get the new record from here on, while those still holding the old one
  // finish with it. `prev` keeps the old record alive for the hash below.
  cfgPtr.store(next);
  std::string msg = fmt::format("config reloaded (hash {} -> {})", prev->Hash(), next->Hash());
  if (!restart.empty()) {
    msg += "; these need a restart to take effect: " + base::Join(restart, ", ");
  }
  base::Log(msg);
  auto e = newEvent(*next, event::Clock::now());
  e->operation = "agent-startup";
  e->outcome = "success";
  e->event_config_hash = next->Hash();
  e->message_text = std::move(msg);
  out.EnqueueAlways(std::move(e));
}

}  // namespace agent
