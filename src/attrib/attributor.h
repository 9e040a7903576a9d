// Which service, container and user own a connection of this host.
//
// `Attributor` joins the socket lookup (`SockDiag`) and the cgroup naming
// (`CgroupResolver`): a connection's local tuple in, the owning unit
// ("nginx.service", "container:<id>") and uid out. The owner found when a
// connection is created is kept under its tuple until the caller forgets it
// (when the connection is destroyed), so the destroy side still knows it
// after the socket is gone.
//
// Threads: every method may be called from any thread. Kernel lookups are
// serialised on one netlink socket (bounded by the reply timeout); the
// cache and counters have their own lock and atomics, so `Cached`,
// `Forget` and `counters` never wait for a kernel lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "attrib/cgroup.h"
#include "attrib/sockdiag.h"
#include "attrib/tuple.h"
#include "base/result.h"

namespace attrib {

struct Owner {
  // "" when the socket's cgroup is unknown (removed, or beyond the walk's
  // bounds) or names no unit (the root cgroup, a bare slice).
  std::string unit;
  uint32_t uid = 0;
  uint64_t cgroupId = 0;

  bool operator==(const Owner&) const = default;
};

struct Counters {
  uint64_t lookups = 0;     // kernel lookups asked for
  uint64_t hits = 0;        // ... that found an owning socket
  uint64_t misses = 0;      // ... that found none (the socket is gone)
  uint64_t errors = 0;      // ... that failed (netlink error, reply timeout)
  uint64_t unresolved = 0;  // hits whose cgroup id named no known cgroup
  uint64_t cacheHits = 0;   // Cached calls that found an entry
};

class Attributor {
 public:
  struct Options {
    // Connections remembered between their lookup and Forget; past this,
    // arbitrary entries make room (their destroy side then has no owner).
    size_t CacheEntries = 65536;
    SockDiag::Options Diag;
    // Cgroup.Root empty: the cgroup v2 mount from /proc/self/mountinfo (none
    // found: every unit is "", uids still work).
    CgroupResolver::Options Cgroup;
  };

  // Opens the netlink socket in the calling thread's network namespace.
  // Errors: SockDiag::Open's.
  [[nodiscard]] static base::Result<std::unique_ptr<Attributor>> Open(Options opts);
  [[nodiscard]] static base::Result<std::unique_ptr<Attributor>> Open() { return Open(Options{}); }

  // For a connection just created: asks the kernel (never the cache: a new
  // connection may reuse the tuple of one whose destroy was never seen) and
  // keeps the answer under `t`, or drops what was kept when there is none.
  // nullopt on a miss or an error; never an owner guessed from another socket.
  std::optional<Owner> Lookup(const Tuple& t, Direction dir);

  // The kernel's answer for a connection just created, as Lookup asks it,
  // but kept nowhere: for a caller that looks up ahead of the connection's
  // turn and hands the answer to Keep once it comes.
  std::optional<Owner> Find(const Tuple& t, Direction dir);
  // Keeps `o` under `t` as Lookup would have, or drops what was kept when
  // there is none.
  void Keep(const Tuple& t, const std::optional<Owner>& o) { keep(t, o); }

  // The owner `Lookup` kept for `t`; no kernel work.
  std::optional<Owner> Cached(const Tuple& t) const;

  // Drops what is kept for `t` (call when the connection is destroyed).
  void Forget(const Tuple& t);

  // For a DNS query this host sent: `query` is its UDP tuple with the
  // host's source address and port as the local end. Asks the kernel, keeps
  // nothing.
  std::optional<Owner> LookupQuery(const Tuple& query);

  // By local port alone (only the query's source port is known): a filtered
  // dump of the family's UDP sockets, far costlier than LookupQuery.
  std::optional<Owner> LookupUDPPort(uint8_t family, uint16_t port);

  Counters counters() const;
  // The cgroup v2 mount in use ("" when none was found).
  const std::string& cgroupRoot() const { return cgroupRoot_; }

 private:
  Attributor(SockDiag diag, CgroupResolver::Options cg, size_t cacheEntries);
  // Counts and names one kernel answer; needs kernelMu_.
  std::optional<Owner> name(const base::Result<std::optional<SockInfo>>& r);
  // Keeps `o` under `t`, or drops what was kept when there is none.
  void keep(const Tuple& t, const std::optional<Owner>& o);

  const size_t cacheEntries_;
  std::string cgroupRoot_;

  mutable std::mutex kernelMu_;  // guards diag_ and cgroups_
  SockDiag diag_;
  CgroupResolver cgroups_;

  mutable std::mutex cacheMu_;  // guards cache_
  std::unordered_map<Tuple, Owner, TupleHash> cache_;

  std::atomic<uint64_t> lookups_{0}, hits_{0}, misses_{0}, errors_{0}, unresolved_{0};
  mutable std::atomic<uint64_t> cacheHits_{0};
};

}  // namespace attrib
