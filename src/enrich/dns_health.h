// The pending-query table: matches each DNS response to its query for its
// round trip, counts queries unanswered past a timeout, and sums both per
// (client, resolver) pair and window.
//
// Thread-safe: one lock (a base::TableLock) guards the tables.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "base/slot_index.h"
#include "base/table_lock.h"
#include "enrich/addr_key.h"
#include "enrich/latency_histogram.h"
#include "net/ip.h"

namespace enrich {

// What identifies one query and its response. A response's key is built from
// the same point of view: Client is the response's destination, Server its
// source (both given as addresses; the key keeps their bytes only). The name
// is compared as given (the parser lowers ASCII case), by its length and its
// hash; the table keeps no copy of it.
struct QueryKey {
  AddrKey Client;
  uint16_t ClientPort = 0;
  AddrKey Server;
  uint16_t ServerPort = 0;
  uint16_t ID = 0;
  std::string_view Name;
  uint16_t QType = 0;
  uint16_t QClass = 0;
  // The name's hash when the caller has it already (the handler hashes a
  // message's name once for every table); not known: worked out here.
  base::NameHash QuestionHash;
};

// Response codes summed apart; everything else counts as kOther.
enum class RcodeBucket : uint8_t { kNoError, kNXDomain, kServFail, kRefused, kOther };
inline constexpr size_t kRcodeBuckets = 5;
RcodeBucket BucketOfRcode(uint8_t rcode);

struct DNSHealthOptions {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  size_t MaxPending = 10000;  // queries waiting for their response
  size_t MaxPairs = 1024;     // (client, resolver) pairs summed per window
};

// One pair's window. Queries counts the queries sent in the window; Answered
// and Unanswered the queries resolved in it (answered, or found unanswered by
// Expire), which may have been sent in an earlier window.
struct ResolverSummary {
  net::IPAddr Client;
  net::IPAddr Resolver;
  uint64_t Queries = 0;
  uint64_t Answered = 0;
  uint64_t Unanswered = 0;
  std::array<uint64_t, kRcodeBuckets> Rcodes{};  // indexed by RcodeBucket
  // Round trips of the window's answered queries (Answered > 0), in
  // microseconds; median and 95th percentile within 1.6% (LatencyHistogram).
  uint64_t RttMinUs = 0;
  uint64_t RttP50Us = 0;
  uint64_t RttP95Us = 0;
  uint64_t RttMaxUs = 0;
};

struct DNSHealthStats {
  uint64_t Queries = 0;              // queries tracked
  uint64_t Answered = 0;
  uint64_t Unanswered = 0;           // expired without a response
  uint64_t Duplicates = 0;           // a query already pending (retransmission)
  uint64_t UnmatchedResponses = 0;   // responses with no pending query
  uint64_t PendingRefused = 0;       // queries not tracked: pending table full
  uint64_t PairsRefused = 0;         // queries not tracked: pair table full
  uint64_t Pending = 0;              // waiting now
  uint64_t Pairs = 0;                // pairs held now
};

// Every capture thread may call OnQuery/OnResponse at once while another
// thread calls Expire and Drain. Both tables are bounded, so a flood of
// spoofed queries or of new pairs cannot grow memory: what does not fit is
// refused and counted.
class DNSHealth {
 public:
  explicit DNSHealth(DNSHealthOptions opts = {});
  DNSHealth(const DNSHealth&) = delete;
  DNSHealth& operator=(const DNSHealth&) = delete;

  // Records a query sent at `t`. A query whose key is already pending is a
  // retransmission: counted as a duplicate, not as another query, and the
  // round trip keeps running from the first transmission. False when the
  // query was refused (a table is full) or is a duplicate. Allocates nothing
  // for a known pair once the table has held as many queries before.
  bool OnQuery(const QueryKey& key, Time t);

  // What a query's key hashes to, worked out before taking the lock.
  struct Probe {
    uint32_t hash;
    uint8_t nameLen;
    uint64_t nameHash;
  };
  // For a caller with work to do between knowing a key and passing it to
  // OnQuery or OnResponse: the key's probe, with the key's place in the
  // index starting to load meanwhile (it is usually out of cache). Any
  // thread, no lock.
  Probe Prefetch(const QueryKey& key) const;
  bool OnQuery(const QueryKey& key, const Probe& probe, Time t);
  std::optional<uint64_t> OnResponse(const QueryKey& key, const Probe& probe, uint8_t rcode,
                                     Time t);

  // Matches a response received at `t` to its pending query and returns the
  // round trip in microseconds (zero if `t` is earlier than the query), or
  // nothing when no query with that key is pending. Allocates nothing.
  std::optional<uint64_t> OnResponse(const QueryKey& key, uint8_t rcode, Time t);

  // Counts every query pending for longer than the timeout at `now` as
  // unanswered, forgets it, and returns how many. Call it at least once per
  // window (a one-second tick keeps the counts close to the timeout).
  size_t Expire(Time now);

  // The summaries of the window that ends now, one per pair with anything to
  // report (sorted by client, then resolver), and a new window. Pairs left
  // with no pending query are forgotten, which frees their place.
  std::vector<ResolverSummary> Drain();

  DNSHealthStats Stats() const;

 private:
  struct Pair {
    net::IPAddr client;
    net::IPAddr server;
    uint64_t queries = 0, answered = 0, unanswered = 0;
    std::array<uint64_t, kRcodeBuckets> rcodes{};
    uint64_t pending = 0;
    LatencyHistogram rtt;
  };
  // One pending query, in a fixed-size slot so that tracking a query on a
  // known pair allocates nothing. The question name is kept as its length
  // and its 64-bit hash under the process's secret seed: a response matches
  // a query with another name only if both also agree on the client and
  // server addresses and ports, the ID, type and class, and the seeded hash,
  // which an off-path sender cannot aim at.
  struct Slot {
    AddrKey client;
    AddrKey server;
    uint16_t clientPort = 0;
    uint16_t serverPort = 0;
    uint16_t id = 0;
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    uint8_t nameLen = 0;
    bool used = false;
    uint32_t hash = 0;  // of the whole key, for the index
    uint64_t nameHash = 0;
    int64_t sent = 0;
    Pair* pair = nullptr;  // stable: unordered_map nodes do not move
    uint32_t nextFree = 0;
  };
  struct PairKey {
    AddrKey client;
    AddrKey server;
    bool operator==(const PairKey&) const = default;
  };
  // Seeded per table, as every table keyed on what senders choose: the
  // pairs come from captured addresses.
  struct PairHash {
    uint64_t seed = 0;
    size_t operator()(const PairKey& k) const;
  };
  friend struct DNSHealthPeer;  // tests read the pair table's hash

  Probe probeOf(const QueryKey& k) const;
  static bool sameKey(const Slot& s, const QueryKey& k, const Probe& p);
  // With mu_ held: the index position of `k`'s slot, or the empty position
  // where it goes.
  size_t findLocked(const QueryKey& k, const Probe& p, bool* found) const;
  // Makes the pair of `client` and `server` the last one (last_), created
  // if new; false when the pair bound refuses a new one. Kept out of line:
  // a new pair is built in place with its histogram (kilobytes), which
  // inlined would give every query's call a frame that size.
  [[gnu::noinline]] bool switchPairLocked(const AddrKey& client, const AddrKey& server);
  // With mu_ held: forgets the slot at index position `pos`.
  void releaseLocked(size_t pos);

  // Slots (and index room) a table starts with.
  static constexpr size_t kFirstSlots = 64;

  const DNSHealthOptions opts_;
  const uint64_t seed_;
  const uint64_t processSeed_;  // base::ProcessSeed(), read once
  mutable base::TableLock mu_;
  std::vector<Slot> slots_;  // grows up to MaxPending, never shrinks
  base::SlotIndex index_;
  // The index's memory and mask, republished under mu_ whenever it grows,
  // for Prefetch to read without the lock. A stale pair only prefetches the
  // wrong line: a prefetch never faults, even on memory given back.
  std::atomic<const void*> indexData_{nullptr};
  std::atomic<size_t> indexMask_{0};
  void publishIndexLocked();
  uint32_t free_ = base::SlotIndex::kNone;
  size_t pending_ = 0;
  std::unordered_map<PairKey, Pair, PairHash> pairs_;
  // The pair of the latest query: a host mostly asks one resolver, so this
  // spares most queries the pair lookup. Cleared whenever pairs are erased.
  PairKey lastKey_;
  Pair* last_ = nullptr;
  DNSHealthStats stats_;
};

}  // namespace enrich
