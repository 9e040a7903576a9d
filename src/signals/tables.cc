#include "signals/tables.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"
#include "signals/short_bytes.h"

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

// The client's part of the keys' hashes (the address's own hash goes byte
// by byte): an address is at most sixteen bytes and a zone.
uint64_t clientHash(const net::IPAddr& a, uint64_t seed) {
  // Loads of the address's own width (a short copy read back wider stalls).
  uint64_t lo = 0, hi = 0;
  if (a.size() == 4) {
    uint32_t v4;
    std::memcpy(&v4, a.bytes(), 4);
    lo = v4;
  } else if (a.size() == 16) {
    std::memcpy(&lo, a.bytes(), 8);
    std::memcpy(&hi, a.bytes() + 8, 8);
  }
  const uint64_t h =
      base::MulFold(lo ^ seed ^ static_cast<uint64_t>(a.family()), hi ^ base::kFold0);
  return a.zone().empty() ? h : base::HashBytes(a.zone(), h);
}

// The same as a == b, inline.
bool sameClient(const net::IPAddr& a, const net::IPAddr& b) {
  return a.family() == b.family() && SameBytes(a.bytes(), b.bytes(), a.size()) &&
         a.zone() == b.zone();
}

}  // namespace

template <typename Entry, typename Match, typename Make>
uint32_t Tables::row(std::vector<Entry>& rows, base::SlotIndex& index, uint64_t hash,
                     Match&& match, Make&& make) {
  const auto h32 = static_cast<uint32_t>(hash);
  bool found = false;
  size_t p = 0;
  if (!index.empty()) {
    p = index.Find(h32, match, &found);
    if (found) return index.At(p);
  }
  if (rows.size() >= t_.maxKeys) {
    overflow_++;
    return kNoRow;
  }
  const auto r = static_cast<uint32_t>(rows.size());
  // Doubling, but never past the bound: a full window holds max_keys rows'
  // worth of memory, not up to twice that.
  if (rows.size() == rows.capacity()) {
    rows.reserve(std::min(std::max<size_t>(16, 2 * rows.capacity()), t_.maxKeys));
  }
  rows.push_back(make());
  // The index grows with the rows, so that a quiet window's stays small.
  if (index.empty() || rows.size() > index.Capacity()) {
    index.Reset(std::max<size_t>(32, 2 * rows.size()));
    for (uint32_t i = 0; i < rows.size(); i++) index.Insert(static_cast<uint32_t>(rows[i].hash), i);
  } else {
    index.Set(p, r, h32);
  }
  return r;
}

Tables::Tables(const RegisteredDomains& domains, const Thresholds& t)
    : rd_(domains), t_(t), seed_(domains.seed()) {}

void Tables::Observe(const Query& q) {
  const bool nx = q.response && q.rcode == kRcodeNXDomain;
  // Of a response only its NXDOMAIN counts: the query said all the rest.
  if (q.response && !nx) return;
  // Names compare and count in lower case, as the resolver treats them.
  LowerName n;
  if (!n.Set(q.name)) return;
  const std::string_view name = n.text();
  const uint64_t nameHash = base::HashBytes(name, seed_);
  const RegisteredDomains::Found found = rd_.OfLower(n, nameHash);
  const std::string_view domain = found.domain;
  const uint64_t domainHash = found.hash;
  const Owner none;
  const Owner& owner = q.owner != nullptr ? *q.owner : none;
  const size_t subBytes = name.size() > domain.size() ? name.size() - domain.size() - 1 : 0;
  const uint64_t cHash0 = clientHash(q.client, seed_);
  const uint64_t dHash =
      ownerHash(owner, base::MulFold(domainHash ^ base::kFold1, cHash0 ^ base::kFold2));

  std::lock_guard<std::mutex> lk(mu_);
  const uint32_t d = row(
      domains_, domainIndex_, dHash,
      [&](uint32_t r) {
        const DomainEntry& e = domains_[r];
        return e.hash == dHash && e.key.domain.size() == domain.size() &&
               SameBytes(e.key.domain.data(), domain.data(), domain.size()) &&
               sameClient(e.key.client, q.client) && e.key.owner == owner;
      },
      [&] {
        DomainEntry e{DomainKey{q.client, std::string(domain), owner}, dHash, kNoRow, {}};
        e.acc.first = q.time;
        return e;
      });
  uint32_t c = d != kNoRow ? domains_[d].client : kNoRow;
  if (c == kNoRow) {
    const uint64_t cHash = ownerHash(owner, cHash0);
    c = row(
        clients_, clientIndex_, cHash,
        [&](uint32_t r) {
          const ClientEntry& e = clients_[r];
          return e.hash == cHash && sameClient(e.key.client, q.client) && e.key.owner == owner;
        },
        [&] {
          ClientEntry e{ClientKey{q.client, owner}, cHash, {}};
          e.acc.first = q.time;
          return e;
        });
    if (d != kNoRow) domains_[d].client = c;
  }
  DomainAcc* da = d != kNoRow ? &domains_[d].acc : nullptr;
  ClientAcc* ca = c != kNoRow ? &clients_[c].acc : nullptr;
  if (nx) {
    if (da != nullptr) {
      da->nxdomain++;
      da->last = std::max(da->last, q.time);
    }
    if (ca != nullptr) {
      ca->nxdomain++;
      ca->nxDomains.Add(domainHash);
      ca->last = std::max(ca->last, q.time);
    }
    return;
  }
  if (da != nullptr) {
    DomainAcc& a = *da;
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
  if (ca != nullptr) {
    ClientAcc& a = *ca;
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
  std::vector<DomainEntry> domains;
  std::vector<ClientEntry> clients;
  {
    std::lock_guard<std::mutex> lk(mu_);
    domains.swap(domains_);
    clients.swap(clients_);
    domainIndex_ = base::SlotIndex(0);
    clientIndex_ = base::SlotIndex(0);
  }
  Drained out;
  for (DomainEntry& e : domains) {
    const DomainKey& k = e.key;
    const DomainAcc& a = e.acc;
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
  for (ClientEntry& e : clients) {
    const ClientKey& k = e.key;
    const ClientAcc& a = e.acc;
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
  s.tableBytes = domains_.capacity() * sizeof(DomainEntry) +
                 clients_.capacity() * sizeof(ClientEntry) + domainIndex_.Bytes() +
                 clientIndex_.Bytes();
  s.overflow = overflow_;
  for (const DomainEntry& e : domains_) s.sketchBytes += e.acc.names.Bytes();
  for (const ClientEntry& e : clients_) {
    s.sketchBytes += e.acc.domains.Bytes() + e.acc.nxDomains.Bytes();
  }
  return s;
}

}  // namespace signals
