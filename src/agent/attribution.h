// Which service, container and user own this host's connections and DNS
// queries, for the handlers: a flow or a captured query in, the owner of
// the host's socket out (through attrib::Attributor), with the counts the
// heartbeat and the metrics endpoint report.
//
// Threads: `onFlow` on the conntrack receive thread, `forQuery` on every
// capture read thread at once, `counts` and `appendExtras` from any. Kernel
// lookups are serialised inside the Attributor and each waits at most its
// reply timeout, so a slow kernel costs a miss, never a stalled reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attrib/attributor.h"
#include "base/result.h"

namespace event {
struct Event;
}
namespace flows {
struct Flow;
}
namespace metrics {
struct Extra;
}
namespace net {
class IPAddr;
}

namespace agent {

class Attribution {
 public:
  // Tells the host's own addresses from others: queries from other hosts
  // are not looked up, and only a known local client is looked up by port
  // alone when its exact tuple finds nothing.
  using LocalTest = std::function<bool(const net::IPAddr&)>;

  // Opens the socket-diagnostics netlink socket in the calling thread's
  // network namespace (no capability needed) and finds the cgroup v2 mount.
  // `isLocal` may be empty (no port-only fallback then). Errors:
  // attrib::Attributor::Open's.
  [[nodiscard]] static base::Result<std::unique_ptr<Attribution>> Open(LocalTest isLocal);
  Attribution(std::unique_ptr<attrib::Attributor> at, LocalTest isLocal);

  // The owner of the host's end of `f` (the source of an outbound flow, the
  // destination of an inbound one). A new connection asks the kernel, and
  // counts as a lookup with a hit or a miss; a destroyed one gets what its
  // new one found, which is then dropped. nullopt for ICMP, when no socket
  // owned the connection, or when its creation was not looked up.
  std::optional<attrib::Owner> onFlow(const flows::Flow& f);

  // Looks up the socket of a new connection as soon as the kernel reports
  // it, ahead of its turn in onFlow (a connection of a few milliseconds is
  // gone by then). The answer waits, bounded, for onFlow with the same
  // f.Seq, which then uses it instead of asking again; a flow without Seq is
  // not looked up. Call it from one thread, in the order of Seq.
  void early(const flows::Flow& f);

  // The owner of the socket that sent a DNS query from client to server
  // (both as the query travelled): what `onFlow` found for the query's own
  // UDP connection, else the kernel's answer for the exact tuple, else, for
  // a known local client, the socket bound to the client port. Counts one
  // lookup; a client that `isLocal` says is another host's is neither
  // looked up nor counted.
  std::optional<attrib::Owner> forQuery(const net::IPAddr& clientIP, uint16_t clientPort,
                                        const net::IPAddr& serverIP, uint16_t serverPort);

  struct Counts {
    uint64_t lookups = 0;  // flows and queries looked up
    uint64_t hits = 0;     // ... that found their owner
    uint64_t misses = 0;   // ... that did not (socket gone, or no answer in time)
    uint64_t errors = 0;   // kernel round trips that failed or timed out
  };
  Counts counts() const;
  // The cgroup v2 mount units are read from ("" when none was found: owners
  // then carry their uid only).
  const std::string& cgroupRoot() const { return at_->cgroupRoot(); }

  // The counts as metrics series: attrib_lookups, attrib_hits,
  // attrib_misses and attrib_errors, all counters.
  void appendExtras(std::vector<metrics::Extra>& out) const;

 private:
  void count(bool hit);
  // The early answer for `seq`, if one was made; older ones are dropped.
  std::optional<std::optional<attrib::Owner>> takeEarly(uint64_t seq);

  // Early answers awaiting their flow, in order of Seq; at most
  // kEarlyWaiting (a handler that far behind looks up on its own).
  static constexpr size_t kEarlyWaiting = 4096;
  struct Early {
    uint64_t seq;
    std::optional<attrib::Owner> owner;
  };
  std::mutex earlyMu_;
  std::deque<Early> early_;

  std::unique_ptr<attrib::Attributor> at_;
  const LocalTest isLocal_;
  std::atomic<uint64_t> lookups_{0}, hits_{0};
};

// Sets `process_unit` (when the owner's cgroup names one) and `process_uid`
// from `o`; leaves both absent without an owner.
void SetOwner(event::Event& e, const std::optional<attrib::Owner>& o);

}  // namespace agent
