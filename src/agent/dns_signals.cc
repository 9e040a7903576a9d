#include "agent/dns_signals.h"

#include <algorithm>

#include "agent/events.h"
#include "attrib/attributor.h"
#include "base/ascii.h"
#include "dnsparse/dnsparse.h"
#include "dnsparse/edns.h"

namespace agent {
namespace {

constexpr uint16_t kPortDoT = 853;

std::vector<std::string> lowered(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    std::string l = base::ToLowerCopy(n);
    while (!l.empty() && l.back() == '.') l.pop_back();
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

signals::Thresholds ThresholdsFor(const config::DNSSignals& c) {
  signals::Thresholds t;
  t.minQueries = static_cast<uint64_t>(c.MinQueries);
  t.minDistinctNames = static_cast<uint64_t>(c.MinDistinctNames);
  t.longLabel = static_cast<uint32_t>(c.LongLabel);
  t.randomEntropyMilli = static_cast<uint32_t>(c.RandomEntropyMilli);
  t.nxdomainDomains = static_cast<uint64_t>(c.NXDomainDomains);
  t.topRows = static_cast<size_t>(c.TopRows);
  t.maxKeys = static_cast<size_t>(c.MaxKeys);
  return t;
}

base::Result<std::unique_ptr<DNSSignals>> DNSSignals::Open(const config::DNSSignals& c,
                                                           const std::string& listPath) {
  auto rd = signals::RegisteredDomains::Load(listPath);
  if (!rd) return base::Fail(rd.error());
  return std::unique_ptr<DNSSignals>(new DNSSignals(std::move(*rd), c));
}

DNSSignals::DNSSignals(std::unique_ptr<signals::RegisteredDomains> rd,
                       const config::DNSSignals& c)
    : rd_(std::move(rd)),
      windowSec_(c.WindowSeconds),
      dohNames_(lowered(c.DoHNames)),
      dohNets_(c.dohNets),
      tables_(*rd_, ThresholdsFor(c)) {}

void DNSSignals::onMessage(const DNSEndpoints& ends, const dnsparse::Message& m, event::Time t,
                           const attrib::Owner* owner) {
  // Each read thread's own, so that a unit's name is copied into a buffer
  // that stays, not into a new one each message.
  thread_local signals::Owner o;
  if (owner != nullptr) {
    o.unit.assign(owner->unit);
    o.uid = owner->uid;
    o.known = true;
  }
  signals::Query q{ends.clientIP, m.Question, m.QType, m.Response, m.Rcode,
                   owner != nullptr ? &o : nullptr, t};
  tables_.Observe(q);
}

std::vector<std::unique_ptr<event::Event>> DNSSignals::summaries(const Origin& o) {
  const signals::Drained d = tables_.Drain();
  std::vector<std::unique_ptr<event::Event>> out;
  out.reserve(d.domains.size() + d.clients.size());
  for (const auto& r : d.domains) out.push_back(DomainSummaryEvent(o, r, windowSec_));
  for (const auto& r : d.clients) out.push_back(ClientSummaryEvent(o, r, windowSec_));
  return out;
}

std::string_view DNSSignals::encryptedDNS(const net::IPAddr& dst, uint16_t dstPort) const {
  if (dstPort == kPortDoT) return "dot";
  for (const auto& p : dohNets_) {
    if (p.Contains(dst)) return "doh";
  }
  return "";
}

bool DNSSignals::isDoHName(std::string_view name) const {
  if (name.empty()) return false;
  for (const auto& n : dohNames_) {
    if (n.size() == name.size() && base::EqualFold(n, name)) return true;
  }
  return false;
}

std::unique_ptr<event::Event> EncryptedDNSMarks::mark(std::unique_ptr<event::Event> e) const {
  const std::string_view op = e->operation;
  const bool flow = op == "network-connection" || op == "network-connection-close" ||
                    op == "network-flow-summary";
  if (flow && e->network_dns_encrypted.empty() && s_.isDoHName(e->dns_domain)) {
    e->network_dns_encrypted = "doh";
  }
  return e;
}

void DNSSignals::clientSubnet(std::span<const uint8_t> payload, const dnsparse::Message& m,
                              std::string* text) {
  dnsparse::ClientSubnet s;
  switch (dnsparse::ReadClientSubnet(payload, m, &s)) {
    case dnsparse::SubnetRead::kFound:
      *text = s.Text();
      break;
    case dnsparse::SubnetRead::kMalformed:
      optMalformed_.fetch_add(1, std::memory_order_relaxed);
      break;
    case dnsparse::SubnetRead::kNone:
      break;
  }
}

void DNSSignals::appendExtras(std::vector<metrics::Extra>& out) const {
  const signals::Stats s = stats();
  const struct {
    const char* name;
    const char* help;
    metrics::Extra::Type type;
    const char* unit;
    uint64_t value;
  } series[] = {
      {"dns_signals_rows", "Rows held in the current DNS signals window.",
       metrics::Extra::Type::kGauge, "", s.rows},
      {"dns_signals_overflow", "DNS signals keys refused because a window held dns_signals.max_keys.",
       metrics::Extra::Type::kCounter, "", s.overflow},
      {"dns_signals_sketch_bytes", "Bytes held by the distinct-count sketches of the window.",
       metrics::Extra::Type::kGauge, "bytes", s.sketchBytes},
      {"dns_signals_opt_malformed",
       "DNS messages whose OPT record did not hold together (ignored; the message was kept).",
       metrics::Extra::Type::kCounter, "", optMalformed_.load(std::memory_order_relaxed)},
  };
  for (const auto& x : series) metrics::AddExtra(out, x.name, x.help, x.type, x.value, {}, x.unit);
}

}  // namespace agent
