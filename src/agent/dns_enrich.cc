#include "agent/dns_enrich.h"

#include <algorithm>
#include <span>
#include <utility>

#include "agent/event_queue.h"
#include "agent/events.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/dnsparse.h"
#include "enrich/dns_answers.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {
namespace {

// The health table compares capture times (the kernel's receive time, on
// the system clock) with the time of its timeout tick, so both come from the
// system clock.
enrich::Time WallNow() { return event::Clock::now().time_since_epoch(); }

enrich::Time CaptureTime(const capture::Observation& o) {
  return o.Time.count() != 0 ? o.Time : WallNow();
}

}  // namespace

EnrichOptions EnrichOptionsFor(const config::Config& c) {
  EnrichOptions o;
  o.names = c.Enrich.DNSNames;
  o.namesMaxEntries = static_cast<size_t>(std::max<int64_t>(0, c.Enrich.DNSNamesMaxEntries));
  o.health = c.DNSHealth.Enabled;
  o.healthTimeout = std::chrono::seconds(c.DNSHealth.TimeoutSeconds);
  o.tcp = c.Capture.DNS.TCP && c.Capture.DNS.Enabled;
  return o;
}

DnsEnrich::DnsEnrich(const EnrichOptions& opts, EventQueue& out)
    : opts_(opts), out_(out), hold_(opts.holdCapacity, opts.hold) {
  if (opts_.names) {
    enrich::NameTableOptions n;
    n.MaxEntries = opts_.namesMaxEntries;
    names_ = std::make_unique<enrich::NameTable>(n);
  }
  if (opts_.health) {
    enrich::DnsHealthOptions h;
    h.Timeout = opts_.healthTimeout;
    health_ = std::make_unique<enrich::DnsHealth>(h);
  }
  if (opts_.tcp) tcp_ = std::make_unique<enrich::TcpDnsReassembler>();
}

DnsEnrich::Prepared DnsEnrich::prepare(const capture::Observation& o, const dnsparse::Message& m,
                                      uint64_t nameHash) const {
  // Both halves of an exchange keyed from the client's side: the source of
  // a query, the destination of a response. The addresses are converted in
  // place, not copied from keys made beforehand (see AddrKey).
  const bool resp = m.Response;
  Prepared p{enrich::QueryKey{resp ? o.DstIP : o.SrcIP, resp ? o.DstPort : o.SrcPort,
                              resp ? o.SrcIP : o.DstIP, resp ? o.SrcPort : o.DstPort, m.ID,
                              m.Question, m.QType, m.QClass, nameHash}};
  if (health_) p.probe = health_->Prefetch(p.key);
  return p;
}

std::optional<uint64_t> DnsEnrich::onMessage(const capture::Observation& o,
                                             const dnsparse::Message& m) {
  if (!health_ && !names_) return std::nullopt;
  return onMessage(o, m, prepare(o, m, 0));
}

std::optional<uint64_t> DnsEnrich::onMessage(const capture::Observation& o,
                                             const dnsparse::Message& m, const Prepared& p) {
  std::optional<uint64_t> rtt;
  // Only the addresses of a response name anything; where the parser found
  // none, the chain walk finds none either.
  const bool resp = m.Response;
  const bool naming = names_ && resp && !m.Answers.empty();
  if (!health_ && !naming) return rtt;
  const enrich::AddrKey& client = p.key.Client;
  if (health_) {
    if (resp) {
      rtt = health_->OnResponse(p.key, p.probe, m.Rcode, CaptureTime(o));
    } else {
      (void)health_->OnQuery(p.key, p.probe, CaptureTime(o));
    }
  }
  if (naming) {
    // Each capture thread walks into its own, reused between messages.
    thread_local enrich::Answers a;
    enrich::WalkAnswers(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()), m, a);
    if (a.Keys().empty()) return rtt;
    const enrich::Time now = enrich::Now();
    names_->Observe(client, m.Question, a.Keys(), now);
    // The flows this response names go out now rather than at their hold's
    // end.
    if (hold_.Size() != 0) {
      hold_.Release(*names_, now, [this](Held e, enrich::NameTable::Name n) {
        emitHeld(std::move(e), std::move(n));
      });
    }
  }
  return rtt;
}

void DnsEnrich::onSegment(const capture::Observation& seg,
                          const std::function<void(const capture::Observation&)>& deliver) {
  if (!tcp_) return;
  enrich::TcpSegment s;
  s.Tuple = enrich::TcpTuple{seg.SrcIP, seg.SrcPort, seg.DstIP, seg.DstPort};
  s.Seq = seg.Seq;
  s.Flags = seg.TCPFlags;
  s.Payload = std::span<const uint8_t>(seg.Payload.data(), seg.Payload.size());
  std::vector<enrich::TcpMessage> msgs = tcp_->Add(s, enrich::Now());
  for (enrich::TcpMessage& m : msgs) {
    capture::Observation o{m.Tuple.Src, m.Tuple.Dst, m.Tuple.SrcPort, m.Tuple.DstPort,
                           std::move(m.Payload)};
    o.Proto = capture::kProtoTCP;
    o.Time = seg.Time;
    deliver(o);
  }
}

void DnsEnrich::emitHeld(Held e, enrich::NameTable::Name name) {
  if (name) e->dns_domain = std::move(*name);
  out_.Enqueue(std::move(e));
}

void DnsEnrich::emitFlow(std::unique_ptr<event::Event> e, const flows::Flow& f) {
  if (!names_) {
    out_.Enqueue(std::move(e));
    return;
  }
  const enrich::Time now = enrich::Now();
  const auto emit = [this](Held h, enrich::NameTable::Name n) {
    emitHeld(std::move(h), std::move(n));
  };
  // Held events whose hold ended go first, so that order is kept.
  if (hold_.Size() != 0) hold_.Release(*names_, now, emit);
  if (hold_.Size() != 0 && hold_.Holding(f.SrcIP, f.DstIP)) {
    if (hold_.Hold(f.SrcIP, f.DstIP, std::move(e), now)) return;
    // Refused (queue full): go out at once, unnamed like the first would be.
    nameFlow(*e, f.SrcIP, f.DstIP);
    out_.Enqueue(std::move(e));
    return;
  }
  if (names_->Lookup(f.SrcIP, f.DstIP, now, &e->dns_domain)) {
    out_.Enqueue(std::move(e));
    return;
  }
  // Only a new outbound connection can be waiting for a response this host
  // is about to hand over; any other event is not worth delaying.
  if (f.Kind == flows::FlowNew && f.Outbound && hold_.Hold(f.SrcIP, f.DstIP, std::move(e), now)) {
    return;
  }
  out_.Enqueue(std::move(e));
}

void DnsEnrich::nameFlow(event::Event& e, const net::IPAddr& src, const net::IPAddr& dst) {
  if (!names_) return;
  (void)names_->Lookup(src, dst, enrich::Now(), &e.dns_domain);
}

void DnsEnrich::tick() {
  if (names_ && hold_.Size() != 0) {
    hold_.Release(*names_, enrich::Now(),
                  [this](Held e, enrich::NameTable::Name n) {
                    emitHeld(std::move(e), std::move(n));
                  });
  }
  if (health_) (void)health_->Expire(WallNow());
  if (tcp_) (void)tcp_->Expire(enrich::Now());
}

std::vector<std::unique_ptr<event::Event>> DnsEnrich::resolverSummaries(const Origin& o,
                                                                        int64_t windowSec) {
  std::vector<std::unique_ptr<event::Event>> out;
  if (names_) (void)names_->Expire(enrich::Now());
  if (!health_) return out;
  // Queries past their timeout count in the window that ends now.
  (void)health_->Expire(WallNow());
  const event::Time now = event::Clock::now();
  for (const enrich::ResolverSummary& s : health_->Drain()) {
    out.push_back(ResolverSummaryEvent(o, s, now, windowSec));
  }
  return out;
}

void DnsEnrich::releaseAll() {
  if (!names_) return;
  hold_.ReleaseAll(*names_, enrich::Now(),
                   [this](Held e, enrich::NameTable::Name n) {
                     emitHeld(std::move(e), std::move(n));
                   });
}

enrich::NameTableStats DnsEnrich::nameStats() const {
  return names_ ? names_->Stats() : enrich::NameTableStats{};
}

enrich::DnsHealthStats DnsEnrich::healthStats() const {
  return health_ ? health_->Stats() : enrich::DnsHealthStats{};
}

enrich::TcpReassemblerStats DnsEnrich::tcpStats() const {
  return tcp_ ? tcp_->Stats() : enrich::TcpReassemblerStats{};
}

}  // namespace agent
