// The agent record shared by every handler and task, with the handlers that
// turn observations into events, the window summaries, the status events and
// the configuration reload.
//
// Threads: `onFlow` runs on the conntrack receive thread, `onDNS` on every
// capture read thread at once; everything else (`flushAggregates`,
// `emitStartup`, `emitHeartbeat`, `reload`) runs on the main thread only. The
// handlers touch only atomics, the atomic configuration snapshot, the
// aggregator (its own mutex) and the event queue (thread-safe), so they need
// no lock of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "event/event.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agg {
class Aggregator;
}
namespace capture {
struct Observation;
}
namespace output {
struct Stats;
}

namespace agent {

// Where the agent's events go: the output writer in production, a recorder in
// tests. Both calls are thread-safe and never block.
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // Observation and summary events: subject to the rate limit.
  virtual void Enqueue(std::unique_ptr<event::Event> e) = 0;
  // Status events: no rate limit; dropped (and counted) when the queue is full.
  virtual void EnqueueAlways(std::unique_ptr<event::Event> e) = 0;
};

// What the status events read from the DNS capture. Called from the main
// thread only.
class CaptureInfo {
 public:
  virtual ~CaptureInfo() = default;
  virtual uint64_t Drops() = 0;
  virtual std::string Interfaces() const = 0;
  virtual std::string Scope() const = 0;
};

// What the heartbeat reads from the conntrack watcher. Thread-safe.
class WatcherInfo {
 public:
  virtual ~WatcherInfo() = default;
  virtual uint64_t Enobufs() const = 0;
  // NEW and DESTROY events received so far.
  virtual std::pair<uint64_t, uint64_t> Received() const = 0;
};

// The settings groups whose change only takes effect after a restart (the
// capture sockets, the watcher, the sink), in the order the reload message
// names them. Empty when `next` can be applied as it is.
std::vector<std::string> restartNeeded(const config::Config& prev, const config::Config& next);

class Agent {
 public:
  // `stats`, `aggr` and `out` must outlive the agent; `version` goes into
  // every event.
  Agent(std::shared_ptr<const config::Config> cfg, std::string cfgPath, std::string version,
        output::Stats& stats, agg::Aggregator& aggr, EventQueue& out);

  // The current configuration snapshot. Each call may see a newer one; take
  // it once per decision that needs consistent settings.
  std::shared_ptr<const config::Config> cfg() const { return cfgPtr.load(); }

  // Set once during start-up, before the thread that uses them starts.
  void setWatcher(WatcherInfo* w, bool acctOn) {
    flowW = w;
    acct = acctOn;
  }
  void setCapture(CaptureInfo* c) { dnsCap = c; }

  // Flow handler: counts, filters, then aggregates or emits one event.
  void onFlow(const flows::Flow& f);
  // DNS handler: parses, counts, orients, then aggregates or emits one event.
  void onDNS(const capture::Observation& o);

  // Ends the aggregation window and queues one summary per row. `early`:
  // forced by full tables (counted as an overflow).
  void flushAggregates(bool early);

  // Status events. `modes` is "flows", "dns" or "flows,dns"; `outDesc` is the
  // sink's Describe text. emitStartup also logs the start-up message.
  void emitStartup(std::string_view modes, std::string_view outDesc);
  void emitHeartbeat();

  // Re-reads cfgPath; on success swaps the snapshot, on failure keeps it.
  // Logs and emits an event either way.
  void reload();

  uint64_t dnsSeenCount() const { return dnsSeen.load(std::memory_order_relaxed); }
  uint64_t flowSeenCount() const { return flowSeen.load(std::memory_order_relaxed); }
  uint64_t parseErrCount() const { return parseErrs.load(std::memory_order_relaxed); }

 private:
  void emitFlow(std::string_view proto, std::string_view dir, const flows::Flow& f);
  std::unique_ptr<event::Event> newEvent(const config::Config& c, event::Time t) const;

  std::atomic<std::shared_ptr<const config::Config>> cfgPtr;
  const std::string cfgPath;
  const std::string version;
  output::Stats& stats;
  agg::Aggregator& aggr;
  EventQueue& out;
  // Base of the uptime: monotonic, so a clock step cannot make it jump.
  const std::chrono::steady_clock::time_point started;
  CaptureInfo* dnsCap = nullptr;
  WatcherInfo* flowW = nullptr;
  std::atomic<uint64_t> dnsSeen{0};
  std::atomic<uint64_t> flowSeen{0};
  std::atomic<uint64_t> parseErrs{0};
  bool acct = false;
};

}  // namespace agent
