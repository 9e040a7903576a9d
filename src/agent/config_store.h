// The configuration the agent runs on: one atomic snapshot, replaced whole by
// a reload and never changed in place.
//
// Threads: `cfg` from any thread at once, each caller keeping its snapshot
// alive while it holds it; `reload` from the main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace agent {

class EventQueue;

class ConfigStore {
 public:
  // `cfgPath` is the file a reload reads again, with `opts`.
  ConfigStore(std::shared_ptr<const config::Config> cfg, std::string cfgPath,
              config::LoadOptions opts = {});

  // The current snapshot. Each call may see a newer one: take it once per
  // decision that needs consistent settings.
  std::shared_ptr<const config::Config> cfg() const { return cfgPtr_.load(); }

  // The current snapshot for a handler on a hot path: the calling thread
  // keeps its own reference and refreshes it only when a reload has
  // replaced the snapshot, so a call costs one atomic read instead of the
  // lock and reference counting of cfg(). The reference stays valid until
  // this thread calls current() again (on any store) or ends: take it once
  // per observation, never keep it.
  const config::Config& current() const;

  // Re-reads the file; on success swaps the snapshot, on failure keeps it.
  // Logs and queues an event either way (`version` stamps it).
  void reload(std::string_view version, EventQueue& out);

  // When the last reload ran (Unix nanoseconds; 0 before the first) and
  // whether it was applied. Any thread; the two may come from two reloads
  // when one is running.
  struct ReloadOutcome {
    int64_t unixNanos = 0;
    bool ok = false;
  };
  ReloadOutcome lastReload() const {
    return {lastReloadNanos_.load(std::memory_order_acquire),
            lastReloadOK_.load(std::memory_order_relaxed)};
  }

 private:
  void noteReload(bool ok);

  std::atomic<std::shared_ptr<const config::Config>> cfgPtr_;
  // Unique across every store of the process, moved on each swap: a
  // thread's reference is current exactly when it was taken at this value.
  std::atomic<uint64_t> generation_;
  const std::string cfgPath_;
  const config::LoadOptions opts_;
  std::atomic<int64_t> lastReloadNanos_{0};
  std::atomic<bool> lastReloadOK_{false};
};

// The settings groups whose change only takes effect after a restart (the
// capture sockets, the watcher, the sink and the writer, the writer's limits,
// the window timer and the tables' size, the enrichment tables, the lookup
// health tracker, the metrics endpoint), in the order the reload message
// names them. Empty when `next` can be applied as it is. Every other setting
// is read at the moment of use (heartbeat_seconds by the main loop, which
// restarts its timer), so a reload applies it.
std::vector<std::string> restartNeeded(const config::Config& prev, const config::Config& next);

}  // namespace agent
