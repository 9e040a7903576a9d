#include "enrich/dns_health.h"

#include <algorithm>
#include <functional>

namespace enrich {
namespace {

template <typename K>
size_t hashPending(const K& k) {
  uint64_t h = HashAddr(k.client, 0x2545f4914f6cdd1dULL);
  h = HashAddr(k.server, h);
  h ^= Mix64((uint64_t{k.clientPort} << 48) | (uint64_t{k.serverPort} << 32) |
             (uint64_t{k.id} << 16) | k.qtype);
  h ^= std::hash<std::string_view>{}(std::string_view(k.name)) + k.qclass;
  return static_cast<size_t>(h);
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

size_t DnsHealth::KeyHash::operator()(const PendingKey& k) const { return hashPending(k); }
size_t DnsHealth::KeyHash::operator()(const PendingView& k) const { return hashPending(k); }

size_t DnsHealth::PairHash::operator()(const PairKey& k) const {
  return static_cast<size_t>(HashAddr(k.server, HashAddr(k.client, 0x9fb21c651e98df25ULL)));
}

DnsHealth::DnsHealth(DnsHealthOptions opts) : opts_(opts) {}

DnsHealth::PendingView DnsHealth::viewOf(const QueryKey& k) {
  return PendingView{AddrKey::From(k.Client), AddrKey::From(k.Server), k.ClientPort,
                     k.ServerPort, k.ID, k.QType, k.QClass, k.Name};
}

bool DnsHealth::OnQuery(const QueryKey& key, Time t) {
  const PendingView v = viewOf(key);
  const PairKey pk{v.client, v.server};
  std::lock_guard lock(mu_);
  if (pending_.find(v) != pending_.end()) {
    stats_.Duplicates++;
    return false;
  }
  if (pending_.size() >= opts_.MaxPending) {
    stats_.PendingRefused++;
    return false;
  }
  auto pit = pairs_.find(pk);
  if (pit == pairs_.end()) {
    if (pairs_.size() >= opts_.MaxPairs) {
      stats_.PairsRefused++;
      return false;
    }
    pit = pairs_.emplace(pk, Pair{}).first;
    pit->second.client = pk.client.ToIPAddr();
    pit->second.server = pk.server.ToIPAddr();
  }
  Pair& p = pit->second;
  pending_.emplace(PendingKey{v.client, v.server, v.clientPort, v.serverPort, v.id, v.qtype,
                              v.qclass, std::string(v.name)},
                   Waiting{t.count(), &p});
  p.queries++;
  p.pending++;
  stats_.Queries++;
  return true;
}

std::optional<uint64_t> DnsHealth::OnResponse(const QueryKey& key, uint8_t rcode, Time t) {
  const PendingView v = viewOf(key);
  std::lock_guard lock(mu_);
  const auto it = pending_.find(v);
  if (it == pending_.end()) {
    stats_.UnmatchedResponses++;
    return std::nullopt;
  }
  const int64_t ns = t.count() - it->second.sent;
  const uint64_t us = ns <= 0 ? 0 : static_cast<uint64_t>(ns / 1000);
  Pair& p = *it->second.pair;
  p.pending--;
  p.answered++;
  p.rcodes[static_cast<size_t>(BucketOfRcode(rcode))]++;
  p.rtt.Record(us);
  pending_.erase(it);
  stats_.Answered++;
  return us;
}

size_t DnsHealth::Expire(Time now) {
  const int64_t limit = now.count() - opts_.Timeout.count();
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.sent < limit) {
      Pair& p = *it->second.pair;
      p.pending--;
      p.unanswered++;
      it = pending_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  stats_.Unanswered += n;
  return n;
}

std::vector<ResolverSummary> DnsHealth::Drain() {
  std::lock_guard lock(mu_);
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

DnsHealthStats DnsHealth::Stats() const {
  std::lock_guard lock(mu_);
  DnsHealthStats s = stats_;
  s.Pending = pending_.size();
  s.Pairs = pairs_.size();
  return s;
}

}  // namespace enrich
