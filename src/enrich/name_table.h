// Names on flows: remembers, from the DNS responses a host receives, which
// name each client asked for when it was given each address, so that a later
// connection from that client to that address can be named.
//
// Thread-safe: capture threads call Observe while the flow thread calls
// Lookup; one mutex guards the table (both sides are short, and a lookup must
// refresh the recency order anyway). A lookup of a known key allocates
// nothing: keys are fixed-size values and names are shared, reference-counted
// strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/addr_key.h"
#include "enrich/dns_answers.h"
#include "enrich/slot_index.h"
#include "net/ip.h"

namespace enrich {

struct NameTableOptions {
  // Most (client, address) pairs remembered; beyond it the least recently
  // used pair is dropped. Zero turns the table off (Observe keeps nothing).
  size_t MaxEntries = 100000;
  // Time a pair is kept past its answer's TTL. Stub resolvers, browsers and
  // connection pools keep using an address after its TTL, and a flow may be
  // summarised some time after it opened.
  std::chrono::seconds Grace{300};
};

struct NameTableStats {
  uint64_t Inserted = 0;  // new pairs
  uint64_t Updated = 0;   // pairs answered again (name or expiry replaced)
  uint64_t Evicted = 0;   // live pairs dropped to stay within MaxEntries
  uint64_t Expired = 0;   // pairs dropped after their expiry
  uint64_t Hits = 0;
  uint64_t Misses = 0;
};

class NameTable {
 public:
  using Name = std::shared_ptr<const std::string>;

  explicit NameTable(NameTableOptions opts = {});
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // Remembers `question` for (client, a.Addr) for every answer, until
  // now + a.TTL + Grace. A pair answered again takes the newer name and
  // expiry: the client's latest lookup is what it connects for. Answers with
  // no valid address are ignored.
  void Observe(const net::IPAddr& client, std::string_view question,
               std::span<const AddressAnswer> answers, Time now);

  // The name `client` asked for when it was given `server`, or null. A hit
  // makes the pair the most recently used and keeps it for at least Grace
  // from now, so a long-lived flow keeps its name while it is reported.
  // Addresses are matched without IPv6 zone, IPv4-mapped as plain IPv4.
  Name Lookup(const net::IPAddr& client, const net::IPAddr& server, Time now);

  // Drops every expired pair and returns how many. Lookups never return an
  // expired pair whether or not this runs; it only gives the memory back
  // sooner (call it now and then, e.g. once per aggregation window).
  size_t Expire(Time now);

  size_t Size() const;
  NameTableStats Stats() const;
  const NameTableOptions& options() const { return opts_; }

  // Bytes the table holds for its own structures at its current size (names
  // excluded: they are shared and counted by the benchmark).
  size_t FootprintBytes() const;

 private:
  struct Key {
    AddrKey client;
    AddrKey server;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    uint32_t hash = 0;
    uint32_t prev = 0;  // towards the most recently used
    uint32_t next = 0;  // towards the least recently used; free-list link
    int64_t expires = 0;
    Name name;
  };
  static constexpr uint32_t kNone = SlotIndex::kNone;

  static uint64_t hashClient(const AddrKey& client);
  static uint32_t hashKey(uint64_t clientHash, const AddrKey& server);
  // Index position of `k`, or of the empty position where it would go.
  size_t findPos(const Key& k, uint32_t h, bool* found) const;
  void unlinkLru(uint32_t s);
  void pushFront(uint32_t s);
  void removeSlot(uint32_t s);
  uint32_t takeSlot();

  const NameTableOptions opts_;
  const size_t max_;
  const int64_t graceNs_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;  // grows up to MaxEntries, never shrinks
  SlotIndex index_;
  uint32_t head_ = kNone, tail_ = kNone, free_ = kNone;
  size_t size_ = 0;
  NameTableStats stats_;
};

}  // namespace enrich
