#include "signals/tables.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/hash.h"

namespace signals {
namespace {

constexpr uint16_t kTypeNULL = 10;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeANY = 255;
constexpr uint8_t kRcodeNXDomain = 3;

uint64_t ownerHash(const Owner& o, uint64_t h) {
  if (!o.known) return h;
  return base::HashBytes(o.unit, h ^ o.uid);
}

}  // namespace

size_t Tables::KeyHash::operator()(const DomainKey& k) const {
  return ownerHash(k.owner, base::HashBytes(k.domain, std::hash<net::IPAddr>{}(k.client)));
}

size_t Tables::KeyHash::operator()(const ClientKey& k) const {
  return ownerHash(k.owner, std::hash<net::IPAddr>{}(k.client));
}

Tables::Tables(const RegisteredDomains& domains, const Thresholds& t)
    : rd_(domains), t_(t), seed_(base::ProcessSeed()) {}

void Tables::Observe(const Query& q) {
  // Names compare and count in lower case, as the resolver treats them.
  char lower[256];
  if (q.name.empty() || q.name.size() >= sizeof lower) return;
  for (size_t i = 0; i < q.name.size(); i++) lower[i] = base::ToLower(q.name[i]);
  const std::string_view name(lower, q.name.size());
  const std::string_view domain = rd_.Of(name);
  const Owner none;
  const Owner& owner = q.owner != nullptr ? *q.owner : none;
  const bool nx = q.response && q.rcode == kRcodeNXDomain;
  if (q.response && !nx) return;
  const uint64_t domainHash = base::HashBytes(domain, seed_);

  std::lock_guard<std::mutex> lk(mu_);
  DomainKey dk{q.client, std::string(domain), owner};
  auto d = domains_.find(dk);
  if (d == domains_.end()) {
    if (domains_.size() >= t_.maxKeys) {
      overflow_++;
    } else {
      d = domains_.emplace(std::move(dk), DomainAcc{}).first;
      d->second.first = q.time;
    }
  }
  ClientKey ck{q.client, owner};
  auto c = clients_.find(ck);
  if (c == clients_.end()) {
    if (clients_.size() >= t_.maxKeys) {
      overflow_++;
    } else {
      c = clients_.emplace(std::move(ck), ClientAcc{}).first;
      c->second.first = q.time;
    }
  }
  if (nx) {
    if (d != domains_.end()) {
      d->second.nxdomain++;
      d->second.last = std::max(d->second.last, q.time);
    }
    if (c != clients_.end()) {
      c->second.nxdomain++;
      c->second.nxDomains.Add(domainHash);
      c->second.last = std::max(c->second.last, q.time);
    }
    return;
  }
  if (d != domains_.end()) {
    DomainAcc& a = d->second;
    a.queries++;
    a.names.Add(base::HashBytes(name, seed_));
    if (q.qtype == kTypeTXT || q.qtype == kTypeNULL || q.qtype == kTypeANY) a.unusual++;
    const Subdomain sub = SubdomainOf(name, domain);
    if (!sub.text.empty()) {
      a.subBytes += sub.text.size();
      a.entropySum += sub.entropyMilli;
      a.entropyN++;
      a.longest = std::max(a.longest, sub.longestLabel);
    }
    a.last = std::max(a.last, q.time);
  }
  if (c != clients_.end()) {
    ClientAcc& a = c->second;
    a.queries++;
    a.domains.Add(domainHash);
    a.last = std::max(a.last, q.time);
  }
}

bool Tables::tunnel(const DomainAcc& a) const {
  const uint64_t entropy = a.entropyN ? a.entropySum / a.entropyN : 0;
  return a.queries >= t_.minQueries && a.names.Estimate() >= t_.minDistinctNames &&
         (a.longest >= t_.longLabel || entropy >= t_.randomEntropyMilli);
}

Drained Tables::Drain() {
  std::unordered_map<DomainKey, DomainAcc, KeyHash> domains;
  std::unordered_map<ClientKey, ClientAcc, KeyHash> clients;
  {
    std::lock_guard<std::mutex> lk(mu_);
    domains.swap(domains_);
    clients.swap(clients_);
  }
  Drained out;
  for (auto& [k, a] : domains) {
    DomainRow r;
    r.client = k.client;
    r.domain = k.domain;
    r.owner = k.owner;
    r.queries = a.queries;
    r.distinctNames = a.names.Estimate();
    r.nxdomain = a.nxdomain;
    r.longestLabel = a.longest;
    r.entropyMilli = static_cast<uint32_t>(a.entropyN ? a.entropySum / a.entropyN : 0);
    r.unusualTypes = a.unusual;
    r.subdomainBytes = a.subBytes;
    r.tunnelSuspect = tunnel(a);
    r.first = a.first;
    r.last = a.last;
    if (r.queries > 0 || r.nxdomain > 0) out.domains.push_back(std::move(r));
  }
  for (auto& [k, a] : clients) {
    ClientRow r;
    r.client = k.client;
    r.owner = k.owner;
    r.queries = a.queries;
    r.distinctDomains = a.domains.Estimate();
    r.nxdomain = a.nxdomain;
    r.nxdomainDomains = a.nxDomains.Estimate();
    r.dgaSuspect = r.nxdomainDomains >= t_.nxdomainDomains;
    r.first = a.first;
    r.last = a.last;
    if (r.nxdomain > 0) out.clients.push_back(std::move(r));
  }
  // Suspects first, then the largest; ties in a fixed order so that a
  // window's output does not depend on the tables' layout.
  std::sort(out.domains.begin(), out.domains.end(), [](const DomainRow& a, const DomainRow& b) {
    if (a.tunnelSuspect != b.tunnelSuspect) return a.tunnelSuspect;
    if (a.distinctNames != b.distinctNames) return a.distinctNames > b.distinctNames;
    if (a.queries != b.queries) return a.queries > b.queries;
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.client != b.client) return a.client < b.client;
    return a.owner.unit < b.owner.unit;
  });
  size_t keep = 0;
  while (keep < out.domains.size() && out.domains[keep].tunnelSuspect) keep++;
  out.domains.resize(std::min(out.domains.size(), keep + t_.topRows));
  std::sort(out.clients.begin(), out.clients.end(), [](const ClientRow& a, const ClientRow& b) {
    if (a.dgaSuspect != b.dgaSuspect) return a.dgaSuspect;
    if (a.nxdomainDomains != b.nxdomainDomains) return a.nxdomainDomains > b.nxdomainDomains;
    if (a.nxdomain != b.nxdomain) return a.nxdomain > b.nxdomain;
    if (a.client != b.client) return a.client < b.client;
    return a.owner.unit < b.owner.unit;
  });
  keep = 0;
  while (keep < out.clients.size() && out.clients[keep].dgaSuspect) keep++;
  out.clients.resize(std::min(out.clients.size(), keep + t_.topRows));
  return out;
}

Stats Tables::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  Stats s;
  s.rows = domains_.size() + clients_.size();
  s.overflow = overflow_;
  for (const auto& [k, a] : domains_) s.sketchBytes += a.names.Bytes();
  for (const auto& [k, a] : clients_) s.sketchBytes += a.domains.Bytes() + a.nxDomains.Bytes();
  return s;
}

}  // namespace signals
