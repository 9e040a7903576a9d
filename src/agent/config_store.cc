#include "agent/config_store.h"

#include <fmt/format.h>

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

const config::Config& ConfigStore::current() const {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const config::Config> held;
  // The snapshot is stored before its generation (release), so a thread that
  // reads the new generation (acquire) loads at least that snapshot; one that
  // read the old generation and then a newer snapshot only refreshes again
  // on its next call.
  const uint64_t g = generation_.load(std::memory_order_acquire);
  if (g != seen) {
    held = cfgPtr_.load();
    seen = g;
  }
  return *held;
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
  if (prev.Output.Mode != next.Output.Mode || prev.Output.URL != next.Output.URL ||
      prev.Output.Syslog.Transport != next.Output.Syslog.Transport ||
      prev.Output.Syslog.Facility != next.Output.Syslog.Facility) {
    list.emplace_back("output");
  }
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
  // The endpoint is bound at start, before the agent gives up its privileges.
  if (prev.Metrics.Listen != next.Metrics.Listen) list.emplace_back("metrics.listen");
  return list;
}

void ConfigStore::reload(std::string_view version, EventQueue& out) {
  const std::shared_ptr<const config::Config> prev = cfg();
  base::Result<config::Config> loaded = config::Load(cfgPath_, opts_);
  if (!loaded) {
    const std::string& why = loaded.error().text();
    base::LogWarning(fmt::format("reload FAILED, keeping the previous config: {}", why));
    out.EnqueueAlways(ReloadErrorEvent({prev->HostName, version}, event::Clock::now(), why));
    return;
  }
  auto next = std::make_shared<const config::Config>(std::move(*loaded));
  const std::vector<std::string> restart = restartNeeded(*prev, *next);
  cfgPtr_.store(next);
  generation_.store(NewGeneration(), std::memory_order_release);
  std::string msg = fmt::format("config reloaded (hash {} -> {})", prev->Hash(), next->Hash());
  if (!restart.empty()) {
    msg += "; these need a restart to take effect: " + base::Join(restart, ", ");
  }
  base::Log(msg);
  out.EnqueueAlways(
      ReloadEvent({next->HostName, version}, event::Clock::now(), next->Hash(), std::move(msg)));
}

}  // namespace agent
