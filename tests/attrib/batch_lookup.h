// Owner lookups of many connections in one netlink round trip, for the
// kernel tests and the lookup benchmark: what batching a burst would save
// against one `Attributor::Lookup` per connection, checked to name the same
// owners. Not part of the agent. One `BatchLookup` serves one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "attrib/attributor.h"
#include "attrib/cgroup.h"
#include "attrib/sockdiag.h"
#include "base/fd.h"
#include "base/result.h"

namespace attrib::testing {

class BatchLookup {
 public:
  // One connection of a batch.
  struct Query {
    Tuple t;
    Direction dir = Direction::kOutbound;
  };
  static constexpr size_t kMaxBatch = 64;

  // Opens its own netlink socket (and a SockDiag for the listener
  // fallback) in the calling thread's network namespace.
  [[nodiscard]] static base::Result<BatchLookup> Open(SockDiag::Options diag,
                                                      CgroupResolver::Options cgroup);

  // SockDiag::Find for up to kMaxBatch connections at once: every request
  // goes in one datagram and the replies come back in one or few receive
  // calls. out[i] answers queries[i] as Find would, nullopt also when its
  // reply did not come within the timeout. Queries past kMaxBatch or past
  // out's size are left alone. Errors: the batch could not be sent (every
  // out[i] is then nullopt).
  [[nodiscard]] base::Status FindMany(std::span<const Query> queries,
                                      std::span<std::optional<SockInfo>> out);

  // Attributor::Lookup's answers for a batch, named the same way, counted in
  // counters() (lookups, hits, misses, errors, unresolved); keeps nothing.
  void LookupMany(std::span<const Query> queries, std::span<std::optional<Owner>> out);

  Counters counters() const { return counters_; }

 private:
  BatchLookup(base::UniqueFd fd, SockDiag diag, SockDiag::Options opts,
              CgroupResolver::Options cgroup);
  // What Find makes of the exact lookup's answer `r` (may ask the kernel
  // for the listener).
  std::optional<SockInfo> judge(const Tuple& t, Direction dir, std::optional<SockInfo> r);
  std::optional<Owner> name(const base::Result<std::optional<SockInfo>>& r);

  base::UniqueFd fd_;
  SockDiag diag_;
  SockDiag::Options opts_;
  std::string cgroupRoot_;
  CgroupResolver cgroups_;
  uint32_t seq_ = 0;
  std::vector<uint8_t> req_;
  std::vector<uint8_t> batchReq_;
  std::vector<uint8_t> batchBuf_;  // kMaxBatch receive slots
  Counters counters_;
};

}  // namespace attrib::testing
