// Connection tracking for the agent's own network namespace: the kernel
// tracks connections only while some rule needs it, so on request the agent
// keeps a table of its own (no filtering, one conntrack expression on the
// prerouting and output hooks) for as long as it runs; and it tells when
// connection events cannot come because nothing asks the kernel to track.
//
// Threads: Create and the destructor run on the main thread. The table is
// removed by a thread of its own, started at Create, that alone keeps
// CAP_NET_ADMIN once the agent has given up every other capability.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"

namespace agent {

// The agent's table: "inet tnw_ferrowatch".
inline constexpr const char* kTrackingTable = "tnw_ferrowatch";

// The nftables commands that replace the table with the agent's (a table
// left by an agent that was killed goes in the same atomic batch), and that
// remove it.
std::string TrackingTableRules();
std::string TrackingTableRemoval();

class TrackingTable {
 public:
  // Makes the table through libnftables (opened at run time) with the
  // caller's CAP_NET_ADMIN, and starts the thread that will remove it.
  // Errors: "capture.flows.ensure_tracking: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<TrackingTable>> Create();
  // Removes the table; returns its error, if any, once (later calls: none).
  [[nodiscard]] base::Status Remove();
  ~TrackingTable();
  TrackingTable(const TrackingTable&) = delete;
  TrackingTable& operator=(const TrackingTable&) = delete;

  // The libnftables calls; defined in tracking.cc.
  struct API;

 private:
  explicit TrackingTable(const API* api) : api_(api) {}
  void keep();

  const API* const api_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool removeNow_ = false;
  std::optional<base::Status> removed_;
  std::jthread keeper_;  // last: stops before the state it uses goes
};

// The kernel's count of tracked connections in this namespace
// (/proc/sys/net/netfilter/nf_conntrack_count); nothing when unreadable.
std::optional<uint64_t> TrackedConnections();

// Whether to warn that no connection events can come: DNS messages from
// this host were seen while no NEW event arrived and the kernel tracks
// nothing at all.
inline bool TrackingLooksOff(uint64_t dnsSeen, uint64_t ctNew, std::optional<uint64_t> tracked) {
  return dnsSeen > 0 && ctNew == 0 && tracked && *tracked == 0;
}

// The warning's text.
extern const char* const kTrackingOffWarning;

}  // namespace agent
