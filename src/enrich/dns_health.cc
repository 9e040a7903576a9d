#include "enrich/dns_health.h"

#include <algorithm>
#include <chrono>

namespace enrich {
namespace {

// Both addresses of a pair folded in two rounds of the mixer (the pair
// table's hash, needed only when a query's pair is not the last one's).
uint64_t HashPairOf(const AddrKey& a, const AddrKey& b, uint64_t seed) {
  const uint64_t families = (uint64_t{a.family} << 8) | b.family;
  const uint64_t h = Mix64(seed ^ a.Lo() ^ (a.Hi() * 0x9e3779b97f4a7c15ULL) ^ (families << 56));
  return Mix64(h ^ b.Lo() ^ (b.Hi() * 0xc2b2ae3d27d4eb4fULL));
}

}  // namespace

RcodeBucket BucketOfRcode(uint8_t rcode) {
  switch (rcode) {
    case 0: return RcodeBucket::kNoError;
    case 2: return RcodeBucket::kServFail;
    case 3: return RcodeBucket::kNXDomain;
    case 5: return RcodeBucket::kRefused;
    default: return RcodeBucket::kOther;
  }
}

size_t DNSHealth::PairHash::operator()(const PairKey& k) const {
  return static_cast<size_t>(HashPairOf(k.client, k.server, seed));
}

DNSHealth::DNSHealth(DNSHealthOptions opts)
    : opts_(opts),
      seed_(TableSeed(this)),
      processSeed_(base::ProcessSeed()),
      // Sized for what the table holds and grown with its slots (at most
      // for MaxPending): a query's and its response's positions are random,
      // and an index for every query the table may ever hold would spread
      // them over memory the capture's ring keeps pushing out of the cache.
      index_(std::min<size_t>(opts.MaxPending, kFirstSlots)),
      // Its own seed, derived from the table's: the two tables' hashes then
      // say nothing about each other.
      pairs_(0, PairHash{Mix64(seed_ ^ kFold3)}) {
  publishIndexLocked();
}

void DNSHealth::publishIndexLocked() {
  indexData_.store(index_.empty() ? nullptr : index_.Data(), std::memory_order_relaxed);
  indexMask_.store(index_.Mask(), std::memory_order_relaxed);
}

DNSHealth::Probe DNSHealth::Prefetch(const QueryKey& key) const {
  const Probe p = probeOf(key);
  if (const void* data = indexData_.load(std::memory_order_relaxed); data != nullptr) {
    __builtin_prefetch(
        base::SlotIndex::PositionAddress(data, indexMask_.load(std::memory_order_relaxed), p.hash));
  }
  return p;
}

DNSHealth::Probe DNSHealth::probeOf(const QueryKey& k) const {
  Probe p;
  // Names are at most 254 characters; a longer text cannot come from the
  // parser and is cut in the length only (the hash covers all of it).
  p.nameLen = static_cast<uint8_t>(std::min<size_t>(k.Name.size(), 255));
  p.nameHash = (k.QuestionHash.known() ? k.QuestionHash : base::NameHash::Of(k.Name, processSeed_))
                   .value();
  const uint64_t rest = (uint64_t{k.ClientPort} << 48) | (uint64_t{k.ServerPort} << 32) |
                        (uint64_t{k.ID} << 16) | k.QType;
  // Three multiplications: the client, the server, and the rest, from the
  // name's hash under the table's own seed.
  const uint64_t h = FoldAddr(FoldAddr(p.nameHash ^ seed_, k.Client), k.Server);
  p.hash = static_cast<uint32_t>(MulFold(h ^ rest, kFold2 ^ k.QClass) >> 32);
  return p;
}

bool DNSHealth::sameKey(const Slot& s, const QueryKey& k, const Probe& p) {
  return s.hash == p.hash && s.nameHash == p.nameHash && s.id == k.ID &&
         s.clientPort == k.ClientPort && s.serverPort == k.ServerPort && s.qtype == k.QType &&
         s.qclass == k.QClass && s.nameLen == p.nameLen && s.client == k.Client &&
         s.server == k.Server;
}

size_t DNSHealth::findLocked(const QueryKey& k, const Probe& p, bool* found) const {
  return index_.Find(p.hash, [&](uint32_t s) { return sameKey(slots_[s], k, p); }, found);
}

void DNSHealth::releaseLocked(size_t pos) {
  const uint32_t s = index_.At(pos);
  index_.EraseAt(pos);
  slots_[s].used = false;
  slots_[s].pair = nullptr;
  slots_[s].nextFree = free_;
  free_ = s;
  pending_--;
}

bool DNSHealth::switchPairLocked(const AddrKey& client, const AddrKey& server) {
  const PairKey pk{client, server};
  auto pit = pairs_.find(pk);
  if (pit == pairs_.end()) {
    if (pairs_.size() >= opts_.MaxPairs) return false;
    pit = pairs_.try_emplace(pk).first;
    pit->second.client = pk.client.ToIPAddr();
    pit->second.server = pk.server.ToIPAddr();
  }
  lastKey_ = pk;
  last_ = &pit->second;
  return true;
}

bool DNSHealth::OnQuery(const QueryKey& key, Time t) { return OnQuery(key, probeOf(key), t); }

bool DNSHealth::OnQuery(const QueryKey& key, const Probe& probe, Time t) {
  std::lock_guard lock(mu_);
  if (index_.empty()) {
    stats_.PendingRefused++;
    return false;
  }
  bool found = false;
  size_t pos = findLocked(key, probe, &found);
  if (found) {
    stats_.Duplicates++;
    return false;
  }
  if (pending_ >= opts_.MaxPending) {
    stats_.PendingRefused++;
    return false;
  }
  if (last_ == nullptr || !(lastKey_.client == key.Client && lastKey_.server == key.Server)) {
    if (!switchPairLocked(key.Client, key.Server)) {
      stats_.PairsRefused++;
      return false;
    }
  }
  Pair& p = *last_;
  uint32_t s;
  if (free_ != base::SlotIndex::kNone) {
    s = free_;
    free_ = slots_[s].nextFree;
  } else {
    // Grown by doubling but never past the bound, and never shrunk: once the
    // table has held this many queries, tracking one allocates nothing. The
    // index grows with the slots; the new query's position is found again
    // in the new one.
    if (slots_.size() == slots_.capacity()) {
      slots_.reserve(
          std::min(opts_.MaxPending, std::max<size_t>(kFirstSlots, slots_.capacity() * 2)));
    }
    if (slots_.capacity() > index_.Capacity()) {
      index_.Reset(slots_.capacity());
      for (uint32_t o = 0; o < slots_.size(); o++) {
        if (slots_[o].used) index_.Insert(slots_[o].hash, o);
      }
      publishIndexLocked();
      pos = findLocked(key, probe, &found);
    }
    slots_.emplace_back();
    s = static_cast<uint32_t>(slots_.size() - 1);
  }
  Slot& q = slots_[s];
  q.client = key.Client;
  q.server = key.Server;
  q.clientPort = key.ClientPort;
  q.serverPort = key.ServerPort;
  q.id = key.ID;
  q.qtype = key.QType;
  q.qclass = key.QClass;
  q.nameLen = probe.nameLen;
  q.used = true;
  q.hash = probe.hash;
  q.nameHash = probe.nameHash;
  q.sent = t.count();
  q.pair = &p;
  index_.Set(pos, s, probe.hash);
  pending_++;
  p.queries++;
  p.pending++;
  stats_.Queries++;
  return true;
}

std::optional<uint64_t> DNSHealth::OnResponse(const QueryKey& key, uint8_t rcode, Time t) {
  return OnResponse(key, probeOf(key), rcode, t);
}

std::optional<uint64_t> DNSHealth::OnResponse(const QueryKey& key, const Probe& probe,
                                              uint8_t rcode, Time t) {
  std::lock_guard lock(mu_);
  bool found = false;
  const size_t pos = index_.empty() ? 0 : findLocked(key, probe, &found);
  if (!found) {
    stats_.UnmatchedResponses++;
    return std::nullopt;
  }
  const Slot& q = slots_[index_.At(pos)];
  const int64_t ns = t.count() - q.sent;
  const uint64_t us = ns <= 0 ? 0 : static_cast<uint64_t>(ns / 1000);
  Pair& p = *q.pair;
  p.pending--;
  p.answered++;
  p.rcodes[static_cast<size_t>(BucketOfRcode(rcode))]++;
  p.rtt.Record(us);
  releaseLocked(pos);
  stats_.Answered++;
  return us;
}

size_t DNSHealth::Expire(Time now) {
  const int64_t limit = now.count() - opts_.Timeout.count();
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (uint32_t s = 0; s < slots_.size(); s++) {
    const Slot& q = slots_[s];
    if (!q.used || q.sent >= limit) continue;
    bool found = false;
    const size_t pos = index_.Find(q.hash, [s](uint32_t o) { return o == s; }, &found);
    if (!found) continue;  // cannot happen: every used slot is indexed
    q.pair->pending--;
    q.pair->unanswered++;
    releaseLocked(pos);
    n++;
  }
  stats_.Unanswered += n;
  return n;
}

std::vector<ResolverSummary> DNSHealth::Drain() {
  std::lock_guard lock(mu_);
  last_ = nullptr;
  std::vector<ResolverSummary> out;
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    Pair& p = it->second;
    if (p.queries != 0 || p.answered != 0 || p.unanswered != 0) {
      ResolverSummary& s = out.emplace_back();
      s.Client = p.client;
      s.Resolver = p.server;
      s.Queries = p.queries;
      s.Answered = p.answered;
      s.Unanswered = p.unanswered;
      s.Rcodes = p.rcodes;
      if (p.rtt.Count() != 0) {
        s.RttMinUs = p.rtt.Min();
        s.RttP50Us = p.rtt.Quantile(0.5);
        s.RttP95Us = p.rtt.Quantile(0.95);
        s.RttMaxUs = p.rtt.Max();
      }
    }
    if (p.pending == 0) {
      it = pairs_.erase(it);
      continue;
    }
    p.queries = p.answered = p.unanswered = 0;
    p.rcodes = {};
    p.rtt.Reset();
    ++it;
  }
  std::sort(out.begin(), out.end(), [](const ResolverSummary& a, const ResolverSummary& b) {
    if (a.Client != b.Client) return a.Client < b.Client;
    return a.Resolver < b.Resolver;
  });
  return out;
}

DNSHealthStats DNSHealth::Stats() const {
  std::lock_guard lock(mu_);
  DNSHealthStats s = stats_;
  s.Pending = pending_;
  s.Pairs = pairs_.size();
  return s;
}

}  // namespace enrich
