// The name table: remembers, from the DNS responses a host receives, which
// name each client asked for when it was given each address.
//
// Thread-safe: one lock (a base::TableLock) guards the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/slot_index.h"
#include "base/table_lock.h"
#include "dnsparse/answers.h"
#include "enrich/addr_key.h"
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
  uint64_t Replaced = 0;  // misses of a pair answered again after the time asked for
};

// Capture threads call Observe while the flow thread calls Lookup (both
// sides are short, and a lookup must refresh the recency order anyway). Each
// pair keeps its own copy of its name in its slot (names up to kInlineName
// characters, nearly all of them, inside the slot itself; longer ones in a
// block the slot owns and reuses), so that answering a known pair again,
// even with another name, allocates nothing: a resolver that gives many
// names one address (a CDN, a sinkhole) rewrites the same slot on every
// response. A lookup into a string that already has room allocates nothing
// either.
class NameTable {
 public:
  // A looked-up name: a copy, which the caller may keep or move into an
  // event.
  using Name = std::optional<std::string>;

  // Names up to this many characters live inside their slot.
  static constexpr size_t kInlineName = 48;
  // Answers replaced by a later one, kept for lookups at an earlier time;
  // made with the first answer replaced that has a time.
  static constexpr size_t kReplacedLog = 1024;

  explicit NameTable(NameTableOptions opts = {});
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // Remembers `question` for (client, a.Addr) for every answer, until
  // now + a.TTL + Grace. A pair answered again takes the newer name and
  // expiry: the client's latest lookup is what it connects for. Answers with
  // no valid address are ignored.
  // `answered` is when the response was received (kernel time since the
  // Unix epoch; zero when unknown), which a lookup can bound.
  void Observe(const AddrKey& client, std::string_view question,
               std::span<const dnsparse::KeyedAnswer> answers, Time now,
               std::chrono::nanoseconds answered = {});

  // The name `client` asked for when it was given `server`, or nothing. A
  // hit makes the pair the most recently used and keeps it for at least Grace
  // from now, so a long-lived flow keeps its name while it is reported.
  // Addresses are matched without IPv6 zone, IPv4-mapped as plain IPv4.
  // With `answeredBy`, the name of the latest answer received by then: a
  // pair answered again since gives the name it had, from the log of the
  // last kReplacedLog answers replaced (with their times, and at most
  // kInlineName characters); one no longer there is a miss, since another
  // lookup's name would be a wrong one.
  Name Lookup(const net::IPAddr& client, const net::IPAddr& server, Time now,
              std::chrono::nanoseconds answeredBy = kAnyTime);
  // The same, writing a hit's name over *name (whose buffer is reused) and
  // leaving it untouched on a miss.
  bool Lookup(const net::IPAddr& client, const net::IPAddr& server, Time now, std::string* name,
              std::chrono::nanoseconds answeredBy = kAnyTime);
  static constexpr std::chrono::nanoseconds kAnyTime = std::chrono::nanoseconds::max();

  // Drops every expired pair and returns how many. Lookups never return an
  // expired pair whether or not this runs; it only gives the memory back
  // sooner (call it now and then, e.g. once per aggregation window).
  size_t Expire(Time now);

  size_t Size() const;
  NameTableStats Stats() const;
  const NameTableOptions& options() const { return opts_; }

  // Bytes the table holds at its current size: slots (with the names that
  // fit in them), index, and the blocks of longer names.
  size_t FootprintBytes() const;

 private:
  struct Key {
    AddrKey client;
    AddrKey server;
    bool operator==(const Key&) const = default;
  };
  // A pair's name: up to kInlineName characters inside the slot, longer ones
  // in a block it owns (sized in steps, so that names that vary a little in
  // length keep their block). Moving one hands the block over, so the slot
  // vector may grow; the byte array keeps the slot as small as a union of
  // the two would (the block's pointer and size are copied in and out).
  class SlotName {
   public:
    SlotName() = default;
    SlotName(SlotName&& o) noexcept;
    SlotName& operator=(SlotName&&) = delete;
    SlotName(const SlotName&) = delete;
    ~SlotName() { (void)Clear(); }

    // Stores `name` (cut at 65535 characters); returns the change in the
    // block bytes held.
    int64_t Set(std::string_view name);
    // Forgets the name; returns the block bytes given back.
    size_t Clear();
    std::string_view view() const;
    size_t BlockBytes() const { return len_ > kInlineName ? block().cap : 0; }

   private:
    struct Block {
      char* data;
      size_t cap;
    };
    Block block() const;
    void setBlock(Block b);
    char raw_[kInlineName];
    uint16_t len_ = 0;  // a block is held exactly when len_ > kInlineName
  };
  struct Slot {
    Key key;
    SlotName name;
    uint32_t hash = 0;
    uint32_t prev = 0;  // towards the most recently used
    uint32_t next = 0;  // towards the least recently used; free-list link
    int64_t expires = 0;
    int64_t answered = 0;  // kernel time of the latest answer, ns since the epoch
  };
  // One answer replaced: its pair, its time and its name (a longer name
  // is kept as none: a lookup for it misses).
  struct Replaced {
    Key key;
    int64_t answered = 0;
    uint16_t len = 0;  // UINT16_MAX: longer than kInlineName
    char name[kInlineName];
  };
  static constexpr uint32_t kNone = base::SlotIndex::kNone;
  // Slots (and index room) a table starts with.
  static constexpr size_t kFirstSlots = 64;

  uint64_t hashClient(const AddrKey& client) const;
  static uint32_t hashKey(uint64_t clientHash, const AddrKey& server);
  // With mu_ held: the slot of a live pair (expired pairs removed and
  // counted as misses), made most recently used, or kNone.
  uint32_t hitLocked(const Key& k, uint32_t h, Time now);
  // Index position of `k`, or of the empty position where it would go.
  size_t findPos(const Key& k, uint32_t h, bool* found) const;
  void unlinkLru(uint32_t s);
  void pushFront(uint32_t s);
  void removeSlot(uint32_t s);
  uint32_t takeSlot();
  // With mu_ held: logs slot `s`'s answer, about to be replaced.
  void logReplaced(const Slot& s);
  // With mu_ held: the name `k` had by `answeredBy`, from the log.
  bool replacedName(const Key& k, int64_t answeredBy, std::string* name) const;

  const NameTableOptions opts_;
  const size_t max_;
  const int64_t graceNs_;
  const uint64_t seed_;
  mutable base::TableLock mu_;
  std::vector<Slot> slots_;  // grows up to MaxEntries, never shrinks
  base::SlotIndex index_;
  uint32_t head_ = kNone, tail_ = kNone, free_ = kNone;
  size_t size_ = 0;
  size_t blockBytes_ = 0;  // held by names longer than kInlineName
  NameTableStats stats_;
  std::vector<Replaced> replaced_;  // a ring once full; empty until first used
  size_t replacedNext_ = 0;
};

}  // namespace enrich
