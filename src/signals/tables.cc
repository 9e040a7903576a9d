#include "signals/tables.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/ascii.h"
#include "base/hash.h"

namespace signals {
namespace {

constexpr uint16_t kTypeNULL = 10;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeANY = 255;
constexpr uint8_t kRcodeNXDomain = 3;

// Every Tables gets its own number for the caches of registered domains.
uint32_t nextTablesID() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ownerHash(const Owner& o, uint64_t h) {
  if (!o.known) return h;
  return base::HashBytes(o.unit, h ^ o.uid);
}

}  // namespace

size_t Tables::KeyHash::operator()(const DomainKey& k) const {
  return (*this)(DomainRef{k.client, k.domain, k.owner, base::HashBytes(k.domain, seed),
                           std::hash<net::IPAddr>{}(k.client)});
}

size_t Tables::KeyHash::operator()(const DomainRef& k) const {
  return ownerHash(k.owner, base::MulFold(k.domainHash ^ base::kFold1, k.clientHash ^ base::kFold2));
}

size_t Tables::KeyHash::operator()(const ClientKey& k) const {
  return (*this)(ClientRef{k.client, k.owner, std::hash<net::IPAddr>{}(k.client)});
}

size_t Tables::KeyHash::operator()(const ClientRef& k) const {
  return ownerHash(k.owner, k.clientHash);
}

std::string_view Tables::domainOf(std::string_view name, uint64_t h,
                                  uint64_t* domainHash) const {
  // Per thread, 16 bytes an entry, two ways a set (a direct-mapped cache
  // lost every eighth lookup of a few thousand names to collisions, and a
  // miss costs the list's lookup, some 3000 instructions): the name's hash,
  // and the tables it was made for with the name's length and the domain's
  // offset. An entry of other tables (tests, a restart) never answers.
  struct Entry {
    uint64_t hash = 0;
    uint32_t tables = 0;
    uint16_t length = 0;
    uint16_t offset = 0;
  };
  constexpr size_t kSets = 8192;
  thread_local std::unique_ptr<Entry[]> cache;
  if (!cache) cache = std::make_unique<Entry[]>(2 * kSets);
  Entry* set = &cache[2 * (h & (kSets - 1))];
  const auto hit = [&](const Entry& e) {
    return e.tables == id_ && e.hash == h && e.length == name.size();
  };
  std::string_view d;
  if (hit(set[0])) {
    d = name.substr(set[0].offset);
  } else if (hit(set[1])) {
    // The most recent of a set stays first.
    std::swap(set[0], set[1]);
    d = name.substr(set[0].offset);
  } else {
    d = rd_.Of(name);
    set[1] = set[0];
    set[0] = Entry{h, id_, static_cast<uint16_t>(name.size()),
                   static_cast<uint16_t>(name.size() - d.size())};
  }
  *domainHash = base::HashBytes(d, seed_);
  return d;
}

Tables::Tables(const RegisteredDomains& domains, const Thresholds& t)
    : rd_(domains),
      t_(t),
      seed_(base::ProcessSeed()),
      id_(nextTablesID()),
      domains_(0, KeyHash{seed_}),
      clients_(0, KeyHash{seed_}) {}

void Tables::Observe(const Query& q) {
  const bool nx = q.response && q.rcode == kRcodeNXDomain;
  // Of a response only its NXDOMAIN counts: the query said all the rest.
  if (q.response && !nx) return;
  // Names compare and count in lower case, as the resolver treats them.
  char lower[256];
  if (q.name.empty() || q.name.size() >= sizeof lower) return;
  for (size_t i = 0; i < q.name.size(); i++) lower[i] = base::ToLower(q.name[i]);
  const std::string_view name(lower, q.name.size());
  const uint64_t nameHash = base::HashBytes(name, seed_);
  uint64_t domainHash = 0;
  const std::string_view domain = domainOf(name, nameHash, &domainHash);
  const Owner none;
  const Owner& owner = q.owner != nullptr ? *q.owner : none;
  const size_t subBytes = name.size() > domain.size() ? name.size() - domain.size() - 1 : 0;

  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t clientHash = std::hash<net::IPAddr>{}(q.client);
  auto d = domains_.find(DomainRef{q.client, domain, owner, domainHash, clientHash});
  if (d == domains_.end()) {
    if (domains_.size() >= t_.maxKeys) {
      overflow_++;
    } else {
      d = domains_.emplace(DomainKey{q.client, std::string(domain), owner}, DomainAcc{}).first;
      d->second.first = q.time;
    }
  }
  auto c = clients_.find(ClientRef{q.client, owner, clientHash});
  if (c == clients_.end()) {
    if (clients_.size() >= t_.maxKeys) {
      overflow_++;
    } else {
      c = clients_.emplace(ClientKey{q.client, owner}, ClientAcc{}).first;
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
    const bool fresh = a.names.Add(nameHash);
    if (q.qtype == kTypeTXT || q.qtype == kTypeNULL || q.qtype == kTypeANY) a.unusual++;
    a.subBytes += subBytes;
    // The shape of a name is read once a window: a name asked again (most
    // traffic) costs nothing more, and the mean is over distinct names, which
    // a tunnel's are and a busy ordinary name's repeats would drown.
    if (fresh && subBytes > 0) {
      const Subdomain sub = SubdomainOf(name, domain);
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
  std::unordered_map<DomainKey, DomainAcc, KeyHash, KeyEq> domains(0, KeyHash{seed_});
  std::unordered_map<ClientKey, ClientAcc, KeyHash, KeyEq> clients(0, KeyHash{seed_});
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
