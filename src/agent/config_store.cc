#include "agent/config_store.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent/event_queue.h"
#include "agent/events.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace agent {

namespace {

std::atomic<uint64_t> nextGeneration{1};

uint64_t NewGeneration() { return nextGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

ConfigStore::ConfigStore(std::shared_ptr<const config::Config> cfg, std::string cfgPath,
                         config::LoadOptions opts)
    : cfgPtr_(std::move(cfg)),
      generation_(NewGeneration()),
      cfgPath_(std::move(cfgPath)),
      opts_(opts) {}

ConfigSnapshot::ConfigSnapshot(std::shared_ptr<const config::Config> own)
    : cfg_(own.get()), own_(new std::shared_ptr<const config::Config>(std::move(own))) {}

void ConfigSnapshot::release() { delete own_; }

ConfigSnapshot ConfigStore::current() const {
  // One cached snapshot per thread, shared by every store: `seen` says which
  // store's generation it is, `pins` how many snapshots on this thread's
  // stack point into it.
  thread_local uint64_t seen = 0;
  thread_local unsigned pins = 0;
  thread_local std::shared_ptr<const config::Config> held;
  // The snapshot is stored before its generation (release), so a thread that
  // reads the new generation (acquire) loads at least that snapshot; one that
  // read the old generation and then a newer snapshot only refreshes again
  // on its next call.
  const uint64_t g = generation_.load(std::memory_order_acquire);
  if (g != seen) {
    // A snapshot still held on this thread keeps the cache as it is.
    if (pins != 0) return ConfigSnapshot(cfgPtr_.load());
    held = cfgPtr_.load();
    seen = g;
  }
  return ConfigSnapshot(held.get(), &pins);
}

std::vector<std::string> restartNeeded(const config::Config& prev, const config::Config& next) {
  std::vector<std::string> list;
  const auto& pd = prev.Capture.DNS;
  const auto& nd = next.Capture.DNS;
  // Interface lists compare as their joined text: the capture opens them in
  // this order, so a reordering is a different capture too.
  if (pd.Enabled != nd.Enabled ||
      base::Join(pd.Interfaces, ",") != base::Join(nd.Interfaces, ",") || pd.Scope != nd.Scope ||
      pd.TCP != nd.TCP) {
    list.emplace_back("capture.dns");
  }
  if (prev.Capture.Flows.Enabled != next.Capture.Flows.Enabled) {
    list.emplace_back("capture.flows.enabled");
  }
  // The table is made once, at start, with privileges given up since.
  if (prev.Capture.Flows.EnsureTracking != next.Capture.Flows.EnsureTracking) {
    list.emplace_back("capture.flows.ensure_tracking");
  }
  // The dump thread keeps the one capability its reads need and is started
  // before the agent gives up its privileges, so a reload cannot start it.
  if (prev.Capture.Flows.UpdateSeconds != next.Capture.Flows.UpdateSeconds) {
    list.emplace_back("capture.flows.update_seconds");
  }
  if (prev.Capture.Flows.UpdateMaxEntries != next.Capture.Flows.UpdateMaxEntries) {
    list.emplace_back("capture.flows.update_max_entries");
  }
  // The sink and the writer are built at start: every output setting but
  // the derived self-exclusion waits for a restart.
  const auto& po = prev.Output;
  const auto& no = next.Output;
  if (po.Mode != no.Mode || po.URL != no.URL || po.Syslog.Transport != no.Syslog.Transport ||
      po.Syslog.Facility != no.Syslog.Facility || po.Token != no.Token ||
      po.CAFile != no.CAFile || po.TLSVerify != no.TLSVerify || po.TimeoutSec != no.TimeoutSec ||
      po.BatchSize != no.BatchSize || po.BatchSeconds != no.BatchSeconds ||
      po.SpoolDir != no.SpoolDir || po.SpoolMaxMB != no.SpoolMaxMB ||
      po.Compression != no.Compression || po.Body != no.Body || po.BatchIDs != no.BatchIDs ||
      po.ClientCert != no.ClientCert || po.ClientKey != no.ClientKey ||
      po.TokenFile != no.TokenFile || po.MaxInFlight != no.MaxInFlight ||
      base::Join(po.NATS.Servers, ",") != base::Join(no.NATS.Servers, ",") ||
      po.NATS.Subject != no.NATS.Subject || po.NATS.Stream != no.NATS.Stream ||
      po.NATS.CredsFile != no.NATS.CredsFile) {
    list.emplace_back("output");
  }
  // The writer's rate limit and queue.
  if (prev.Limits.MaxEventsPerSec != next.Limits.MaxEventsPerSec ||
      prev.Limits.QueueSize != next.Limits.QueueSize) {
    list.emplace_back("limits");
  }
  // The window timer's period and the tables' size. (The events report the
  // new window at once, so a changed period must be named.)
  if (prev.Aggregate.WindowSeconds != next.Aggregate.WindowSeconds) {
    list.emplace_back("aggregate.window_seconds");
  }
  if (prev.Aggregate.MaxKeys != next.Aggregate.MaxKeys) list.emplace_back("aggregate.max_keys");
  // Built once at start: the name table and its size, and the socket
  // diagnostics connection of attribution.
  const auto& pe = prev.Enrich;
  const auto& ne = next.Enrich;
  if (pe.DNSNames != ne.DNSNames || pe.DNSNamesMaxEntries != ne.DNSNamesMaxEntries ||
      pe.Attribution != ne.Attribution) {
    list.emplace_back("enrich");
  }
  if (prev.DNSHealth.Enabled != next.DNSHealth.Enabled ||
      prev.DNSHealth.TimeoutSeconds != next.DNSHealth.TimeoutSeconds) {
    list.emplace_back("dns_health");
  }
  // The signals' tables, their thresholds and the suffix list are made once.
  const auto& ps = prev.DNSSignals;
  const auto& ns = next.DNSSignals;
  if (ps.Enabled != ns.Enabled || ps.WindowSeconds != ns.WindowSeconds ||
      ps.MinQueries != ns.MinQueries || ps.MinDistinctNames != ns.MinDistinctNames ||
      ps.LongLabel != ns.LongLabel || ps.RandomEntropyMilli != ns.RandomEntropyMilli ||
      ps.NXDomainDomains != ns.NXDomainDomains || ps.TopRows != ns.TopRows ||
      ps.MaxKeys != ns.MaxKeys || ps.DoHNames != ns.DoHNames || ps.DoHCIDRs != ns.DoHCIDRs) {
    list.emplace_back("dns_signals");
  }
  // The endpoint is bound at start, before the agent gives up its privileges.
  if (prev.Metrics.Listen != next.Metrics.Listen) list.emplace_back("metrics.listen");
  return list;
}

void ConfigStore::noteReload(bool ok) {
  lastReloadOK_.store(ok, std::memory_order_relaxed);
  lastReloadNanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         std::memory_order_release);
}

void ConfigStore::reload(std::string_view version, EventQueue& out) {
  const std::shared_ptr<const config::Config> prev = cfg();
  base::Result<config::Config> loaded = config::Load(cfgPath_, opts_);
  if (!loaded) {
    const std::string& why = loaded.error().text();
    base::LogWarning(fmt::format("reload FAILED, keeping the previous config: {}", why));
    noteReload(false);
    out.EnqueueAlways(ReloadErrorEvent({prev->HostName, version}, event::Clock::now(), why));
    return;
  }
  auto next = std::make_shared<const config::Config>(std::move(*loaded));
  const std::vector<std::string> restart = restartNeeded(*prev, *next);
  cfgPtr_.store(next);
  generation_.store(NewGeneration(), std::memory_order_release);
  noteReload(true);
  std::string msg = fmt::format("config reloaded (hash {} -> {})", prev->Hash(), next->Hash());
  if (!restart.empty()) {
    msg += "; these need a restart to take effect: " + base::Join(restart, ", ");
  }
  base::Log(msg);
  out.EnqueueAlways(
      ReloadEvent({next->HostName, version}, event::Clock::now(), next->Hash(), std::move(msg)));
}

}  // namespace agent
