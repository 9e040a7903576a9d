#include "agent/lookup_health.h"

#include "agent/enrich_clock.h"
#include "agent/events.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/dnsparse.h"

namespace agent {

std::optional<LookupHealthOptions> LookupHealthOptionsFor(const config::Config& c) {
  if (!c.DNSHealth.Enabled) return std::nullopt;
  LookupHealthOptions o;
  o.Timeout = std::chrono::seconds(c.DNSHealth.TimeoutSeconds);
  return o;
}

LookupHealth::LookupHealth(const LookupHealthOptions& opts)
    : table_(enrich::DNSHealthOptions{.Timeout = opts.Timeout}) {}

LookupHealth::Prepared LookupHealth::prepare(const capture::Observation& o,
                                             const dnsparse::Message& m,
                                             base::NameHash question) const {
  // Both halves of an exchange keyed from the client's side: the source of
  // a query, the destination of a response. The addresses are converted in
  // place, not copied from keys made beforehand (see AddrKey).
  const bool resp = m.Response;
  Prepared p{enrich::QueryKey{resp ? o.DstIP : o.SrcIP, resp ? o.DstPort : o.SrcPort,
                              resp ? o.SrcIP : o.DstIP, resp ? o.SrcPort : o.DstPort, m.ID,
                              m.Question, m.QType, m.QClass, question}};
  p.probe = table_.Prefetch(p.key);
  return p;
}

std::optional<uint64_t> LookupHealth::onMessage(const capture::Observation& o,
                                                const dnsparse::Message& m, const Prepared& p) {
  if (m.Response) return table_.OnResponse(p.key, p.probe, m.Rcode, MessageTime(o));
  (void)table_.OnQuery(p.key, p.probe, MessageTime(o));
  return std::nullopt;
}

std::optional<uint64_t> LookupHealth::onMessage(const capture::Observation& o,
                                                const dnsparse::Message& m) {
  return onMessage(o, m, prepare(o, m, base::NameHash()));
}

void LookupHealth::tick() { (void)table_.Expire(WallNow()); }

std::vector<std::unique_ptr<event::Event>> LookupHealth::resolverSummaries(const Origin& o,
                                                                           int64_t windowSec) {
  std::vector<std::unique_ptr<event::Event>> out;
  // Queries past their timeout count in the window that ends now.
  (void)table_.Expire(WallNow());
  const event::Time now = event::Clock::now();
  for (const enrich::ResolverSummary& s : table_.Drain()) {
    out.push_back(ResolverSummaryEvent(o, s, now, windowSec));
  }
  return out;
}

}  // namespace agent
