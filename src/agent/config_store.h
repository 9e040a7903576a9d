// The configuration the agent runs on: one atomic snapshot, replaced whole by
// a reload and never changed in place.
//
// Threads: `cfg` and `current` from any thread at once, each caller keeping
// its snapshot alive while it holds it; `reload` from the main thread only.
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
class ConfigStore;

// The configuration one observation is handled with, held on the stack of
// the thread that took it (ConfigStore::current) and valid until it goes out
// of scope, whatever reloads and other snapshots happen meanwhile. Neither
// copied nor moved: it pins its thread's cached snapshot and must be released
// on that thread.
class ConfigSnapshot {
 public:
  ConfigSnapshot(const ConfigSnapshot&) = delete;
  ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;
  ~ConfigSnapshot() {
    if (pins_ != nullptr) {
      --*pins_;
    } else {
      release();
    }
  }

  const config::Config& operator*() const { return *cfg_; }
  const config::Config* operator->() const { return cfg_; }

 private:
  friend class ConfigStore;
  // The thread's cached snapshot, pinned until the destructor.
  ConfigSnapshot(const config::Config* cfg, unsigned* pins) : cfg_(cfg), pins_(pins) {
    ++*pins_;
  }
  // A reference of its own, where the cache was pinned to another snapshot.
  // Kept behind a pointer and released out of line, so that a handler's
  // usual snapshot carries no reference count to tear down.
  explicit ConfigSnapshot(std::shared_ptr<const config::Config> own);
  void release();

  const config::Config* cfg_;
  unsigned* pins_ = nullptr;
  std::shared_ptr<const config::Config>* own_ = nullptr;
};

class ConfigStore {
 public:
  // `cfgPath` is the file a reload reads again, with `opts`.
  ConfigStore(std::shared_ptr<const config::Config> cfg, std::string cfgPath,
              config::LoadOptions opts = {});

  // The current snapshot. Each call may see a newer one: take it once per
  // decision that needs consistent settings.
  std::shared_ptr<const config::Config> cfg() const { return cfgPtr_.load(); }

  // The current snapshot for a handler on a hot path, to hold for one
  // observation. The calling thread keeps its own reference and refreshes it
  // only when a reload has replaced the snapshot and no snapshot of its own
  // still holds the old one, so a call usually costs one atomic read instead
  // of the lock and reference counting of cfg(). A call while this thread
  // holds a snapshot of another store, or of an older generation, pays for
  // a reference of its own instead.
  ConfigSnapshot current() const;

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
