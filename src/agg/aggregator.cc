#include "agg/aggregator.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace agg {
namespace {

// Boost-style combine with a 64-bit multiplier: the parts' own hashes are
// cheap and some (ports, short texts) have few distinct values, so mix them.
inline size_t Combine(size_t h, size_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

inline size_t StrHash(const std::string& s) { return std::hash<std::string_view>{}(s); }

}  // namespace

size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  size_t h = k.DstIP.Hash();
  h = Combine(h, k.SrcIP.Hash());
  h = Combine(h, k.DstPort);
  h = Combine(h, StrHash(k.Protocol));
  h = Combine(h, StrHash(k.Direction));
  return h;
}

size_t DNSKeyHash::operator()(const DNSKey& k) const noexcept {
  size_t h = StrHash(k.Domain);
  h = Combine(h, k.SrcIP.Hash());
  h = Combine(h, StrHash(k.QType));
  return h;
}

Aggregator::Aggregator(int64_t maxKeys, std::chrono::seconds window)
    : maxKeys_(maxKeys), windowed_(window) {}

std::unique_ptr<Aggregator> New(int64_t maxKeys, std::chrono::seconds window) {
  return std::make_unique<Aggregator>(maxKeys, window);
}

bool Aggregator::AddFlow(const FlowKey& key, uint64_t inputBytes, uint64_t outputBytes, Time t) {
  std::lock_guard lock(mu_);
  // The destination set spans every key, so it is decided apart from the row.
  const bool newDst = seenDst_.insert(key.DstIP).second;
  auto [it, inserted] = flows_.try_emplace(key);
  FlowStat& s = it->second;
  if (inserted) s.FirstSeen = t;
  s.Count++;
  s.InputBytes += inputBytes;
  s.OutputBytes += outputBytes;
  s.LastSeen = t;
  return newDst;
}

void Aggregator::AddDNS(const DNSKey& key, std::string_view answers, std::string_view rcodeName,
                        std::string_view flags, Time t) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = dns_.try_emplace(key);
  DNSStat& s = it->second;
  if (inserted) s.FirstSeen = t;
  s.Count++;
  s.LastSeen = t;
  // A query after a response under the same key carries no answers; keep
  // what the response said. assign() reuses the row's buffers.
  if (!answers.empty()) s.Answers.assign(answers);
  if (!rcodeName.empty()) s.RcodeName.assign(rcodeName);
  if (!flags.empty()) s.Flags.assign(flags);
}

bool Aggregator::Full() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(flows_.size() + dns_.size()) >= maxKeys_;
}

uint64_t Aggregator::Overflows() const {
  std::lock_guard lock(mu_);
  return overflows_;
}

Drained Aggregator::Drain(bool early) {
  // The window ends at the swap: the old tables are private from then on, so
  // copying them out, sorting and freeing them happen without the lock and
  // the handlers' adds wait only for three pointer swaps.
  FlowTable flows;
  DNSTable dns;
  DstSet seen;
  {
    std::lock_guard lock(mu_);
    if (early) overflows_++;
    flows.swap(flows_);
    dns.swap(dns_);
    seen.swap(seenDst_);
  }

  // Flow keys are copied (their texts fit in the strings' inline buffers);
  // DNS nodes are extracted so that domain names move out instead of being
  // copied, at the price of hashing each key once more.
  Drained out;
  out.flows.reserve(flows.size());
  for (const auto& [k, st] : flows) out.flows.push_back(FlowEntry{k, st});
  out.dns.reserve(dns.size());
  while (!dns.empty()) {
    auto node = dns.extract(dns.begin());
    out.dns.push_back(DNSEntry{std::move(node.key()), std::move(node.mapped())});
  }

  std::sort(out.flows.begin(), out.flows.end(), [](const FlowEntry& a, const FlowEntry& b) {
    if (a.Stat.Count != b.Stat.Count) return a.Stat.Count > b.Stat.Count;
    if (const auto c = a.Key.DstIP <=> b.Key.DstIP; c != 0) return c < 0;
    return a.Key.DstPort < b.Key.DstPort;
  });
  std::sort(out.dns.begin(), out.dns.end(), [](const DNSEntry& a, const DNSEntry& b) {
    if (a.Stat.Count != b.Stat.Count) return a.Stat.Count > b.Stat.Count;
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp), so "Z..." sorts before "a..." and non-ASCII after both.
    return a.Key.Domain < b.Key.Domain;
  });
  return out;
}

}  // namespace agg
