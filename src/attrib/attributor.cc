#include "attrib/attributor.h"

#include <utility>

namespace attrib {

base::Result<std::unique_ptr<Attributor>> Attributor::Open(Options opts) {
  auto diag = SockDiag::Open(opts.Diag);
  if (!diag) return tl::unexpected(diag.error());
  if (opts.Cgroup.Root.empty()) {
    if (auto mp = findCgroup2Mount()) opts.Cgroup.Root = *mp;
  }
  return std::unique_ptr<Attributor>(
      new Attributor(std::move(*diag), std::move(opts.Cgroup), opts.CacheEntries));
}

Attributor::Attributor(SockDiag diag, CgroupResolver::Options cg, size_t cacheEntries)
    : cacheEntries_(cacheEntries),
      cgroupRoot_(cg.Root),
      diag_(std::move(diag)),
      cgroups_(std::move(cg)) {}

std::optional<Owner> Attributor::name(const base::Result<std::optional<SockInfo>>& r) {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  if (!r) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (!r->has_value()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  const SockInfo& s = **r;
  Owner o;
  o.uid = s.uid;
  o.cgroupId = s.cgroupId;
  if (const CgroupResolver::Entry* e = cgroupRoot_.empty() ? nullptr : cgroups_.Resolve(s.cgroupId)) {
    o.unit = e->unit;
  } else {
    unresolved_.fetch_add(1, std::memory_order_relaxed);
  }
  return o;
}

std::optional<Owner> Attributor::Lookup(const Tuple& t, Direction dir) {
  std::optional<Owner> o;
  {
    std::lock_guard lk(kernelMu_);
    o = name(diag_.Find(t, dir));
  }
  keep(t, o);
  return o;
}

std::optional<Owner> Attributor::Find(const Tuple& t, Direction dir) {
  std::lock_guard lk(kernelMu_);
  return name(diag_.Find(t, dir));
}

void Attributor::keep(const Tuple& t, const std::optional<Owner>& o) {
  std::lock_guard lk(cacheMu_);
  if (!o) {
    cache_.erase(t);
    return;
  }
  if (cache_.size() >= cacheEntries_ && !cache_.contains(t)) {
    if (cache_.empty()) return;  // room for nothing
    cache_.erase(cache_.begin());
  }
  cache_.insert_or_assign(t, *o);
}

std::optional<Owner> Attributor::Cached(const Tuple& t) const {
  std::lock_guard lk(cacheMu_);
  auto it = cache_.find(t);
  if (it == cache_.end()) return std::nullopt;
  cacheHits_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void Attributor::Forget(const Tuple& t) {
  std::lock_guard lk(cacheMu_);
  cache_.erase(t);
}

std::optional<Owner> Attributor::LookupQuery(const Tuple& query) {
  Tuple q = query;
  q.proto = IPPROTO_UDP;
  std::lock_guard lk(kernelMu_);
  return name(diag_.Find(q, Direction::kOutbound));
}

std::optional<Owner> Attributor::LookupUDPPort(uint8_t family, uint16_t port) {
  std::lock_guard lk(kernelMu_);
  return name(diag_.FindLocalPort(family, IPPROTO_UDP, port));
}

Counters Attributor::counters() const {
  // Each counter is loaded on its own, so while lookups run, hits, misses and errors may not add
  // up to lookups.
  Counters c;
  c.lookups = lookups_.load(std::memory_order_relaxed);
  c.hits = hits_.load(std::memory_order_relaxed);
  c.misses = misses_.load(std::memory_order_relaxed);
  c.errors = errors_.load(std::memory_order_relaxed);
  c.unresolved = unresolved_.load(std::memory_order_relaxed);
  c.cacheHits = cacheHits_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace attrib
