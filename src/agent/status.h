// The two status events: start-up (queued and logged once) and the periodic
// heartbeat with every counter of the agent.
//
// Threads: the main thread only. The sources it reads are atomics or
// thread-safe, so the handlers keep running meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace agg {
class Aggregator;
}
namespace output {
struct Stats;
class NATSSink;
}

namespace agent {

class Attribution;
class UpdateTable;
class ConfigStore;
class DNSHandler;
class EventQueue;
class FlowHandler;

// What the status events read from the DNS capture.
class CaptureInfo {
 public:
  virtual ~CaptureInfo() = default;
  virtual uint64_t Drops() = 0;
  virtual std::string Interfaces() const = 0;
  virtual std::string Scope() const = 0;
};

// What the status events read from the conntrack watcher. Thread-safe.
class WatcherInfo {
 public:
  virtual ~WatcherInfo() = default;
  virtual uint64_t Enobufs() const = 0;
  // NEW and DESTROY events received so far.
  virtual std::pair<uint64_t, uint64_t> Received() const = 0;
};

// Where the counters come from. Everything pointed to must outlive the
// StatusEvents that reads it.
struct StatusSources {
  const output::Stats& stats;
  const agg::Aggregator& aggr;
  const FlowHandler& flows;
  const DNSHandler& dns;
  // Null when flow watching is off; `acct` is reported only with a watcher.
  WatcherInfo* flowW = nullptr;
  bool acct = false;
  // Null when DNS capture is off.
  CaptureInfo* dnsCap = nullptr;
  // The second capture, of DNS over TCP port 53; null unless capture.dns.tcp
  // is on. Its kernel drops count with the first capture's.
  CaptureInfo* dnsTCPCap = nullptr;
  // Null while attribution is off; the heartbeat then has no lookup counts.
  const Attribution* attrib = nullptr;
  // Null while connection updates are off; the heartbeat then has no
  // update counts.
  const UpdateTable* updates = nullptr;
  // Null unless the output goes to NATS; the heartbeat then has its counts.
  const output::NATSSink* nats = nullptr;
};

class StatusEvents {
 public:
  // `started` is the base of the uptime: monotonic, so a clock step cannot
  // make it jump.
  StatusEvents(const ConfigStore& store, EventQueue& out, std::string version,
               std::chrono::steady_clock::time_point started, const StatusSources& src);

  // `modes` is "flows", "dns" or "flows,dns"; `outDesc` is the sink's
  // description. Queues the event, then logs its message.
  void emitStartup(std::string_view modes, std::string_view outDesc);
  void emitHeartbeat();

 private:
  const ConfigStore& store_;
  EventQueue& out_;
  const std::string version_;
  const std::chrono::steady_clock::time_point started_;
  const StatusSources src_;
};

}  // namespace agent
