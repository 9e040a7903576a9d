// Windowed summary tables: flow events per connection key and DNS messages
// per question key (kept as the wire's numbers and address bytes, spelled out
// when drained), drained by the agent once per window. Threads: every call
// takes one internal mutex, so handlers and the main task may call at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/hash.h"
#include "base/mapped_array.h"
#include "base/table_lock.h"
#include "dnsparse/dnsparse.h"
#include "net/ip.h"

namespace agg {

using Time = std::chrono::system_clock::time_point;

// Key of a flow row; equal when all fields are equal.
struct FlowKey {
  std::string Direction;  // "outbound" or "inbound"
  std::string Protocol;   // "TCP", "UDP", "ICMP" or "IPV6-ICMP"
  net::IPAddr SrcIP;
  net::IPAddr DstIP;
  uint16_t DstPort = 0;
  // The owner of the host's socket, when attribution found one: its unit
  // ("" when its cgroup names none) and uid. Left empty, keys are as
  // without attribution.
  std::string Unit;
  std::optional<uint32_t> Uid;
  // "dot" or "doh" for a connection that carried encrypted DNS; "" for the
  // rest (always, without DNS signals).
  std::string Encrypted = {};

  bool operator==(const FlowKey&) const = default;
};

// A flow key whose texts are borrowed, for lookups that copy nothing: the
// handlers pass one of these and the texts are copied only when a row is
// created. Equal to a FlowKey, and hashed alike, when all fields are equal.
struct FlowKeyRef {
  std::string_view Direction;
  std::string_view Protocol;
  const net::IPAddr& SrcIP;
  const net::IPAddr& DstIP;
  uint16_t DstPort = 0;
  std::string_view Unit;
  std::optional<uint32_t> Uid;
  std::string_view Encrypted = {};
};

struct FlowStat {
  uint64_t Count = 0;        // AddFlow calls for the key in the window (AddBytes adds none)
  uint64_t InputBytes = 0;   // sum of the input byte counts passed
  uint64_t OutputBytes = 0;  // sum of the output byte counts passed
  Time FirstSeen{};          // time of the window's first call for the key
  Time LastSeen{};           // time of the latest call for the key
};

// The transport DNS messages came over: a lookup retried over TCP after a
// truncated answer is its own row, so that its summary names the transport
// it used.
enum class DNSTransport : uint8_t { kUDP, kTCP };

// "UDP" or "TCP".
std::string_view TransportName(DNSTransport t);

// Key of a drained DNS row, in the texts its summary carries; equal when all
// fields are equal.
struct DNSKey {
  net::IPAddr SrcIP;  // the asking host
  std::string Domain;
  std::string QType;             // the type's name, as dnsparse::TypeName spells it
  std::string Protocol = "UDP";  // TransportName of the row's transport

  bool operator==(const DNSKey&) const = default;
};

// The key of the DNS row a message counts under, its domain borrowed: the
// domain is copied only when a row is created.
struct DNSKeyRef {
  const net::IPAddr& SrcIP;
  std::string_view Domain;
  uint16_t QType = 0;
  DNSTransport Protocol = DNSTransport::kUDP;
};

// What one message tells its row, as the message has it. Nothing here
// clears what the row holds: no answers, no response code (a query) or a
// flag word without any of the named bits (dnsparse::kNamedFlags) leave the
// row's last ones.
struct DNSValues {
  std::span<const dnsparse::Answer> Answers;
  std::optional<uint8_t> Rcode;
  uint16_t Flags = 0;
};

// A drained DNS row's counts and texts.
struct DNSStat {
  uint64_t Count = 0;     // AddDNS calls for the key in the window
  std::string Answers;    // latest non-empty answers, as Message::AnswersText spells them
  std::string RcodeName;  // latest response code's name ("" when none came)
  std::string Flags;      // latest non-empty flags text
  Time FirstSeen{};
  Time LastSeen{};
};

// One drained row; a copy that belongs to the caller.
struct FlowEntry {
  FlowKey Key;
  FlowStat Stat;
};

struct DNSEntry {
  DNSKey Key;
  DNSStat Stat;
};

// Hash and equality of the tables: transparent, so that a row is found by
// its borrowed key without building an owned one.
//
// The owned-key overloads are deliberately not noexcept: libstdc++ then
// keeps each row's hash in its node, so a lookup compares hashes before it
// compares key texts, and walking a bucket never hashes another row's texts
// again (with a noexcept hasher it does, for every row it passes). Rows and
// their order are the same either way.
struct FlowKeyHash {
  using is_transparent = void;
  size_t operator()(const FlowKey& k) const;
  size_t operator()(const FlowKeyRef& k) const noexcept;
};

struct FlowKeyEq {
  using is_transparent = void;
  bool operator()(const FlowKey& a, const FlowKey& b) const { return a == b; }
  bool operator()(const FlowKeyRef& a, const FlowKey& b) const;
  bool operator()(const FlowKey& a, const FlowKeyRef& b) const { return (*this)(b, a); }
};

// A DNS row's own key: the numbers of DNSKeyRef, the domain owned.
struct DNSRowKey {
  net::IPAddr SrcIP;
  std::string Domain;
  uint16_t QType = 0;
  DNSTransport Protocol = DNSTransport::kUDP;

  bool operator==(const DNSRowKey&) const = default;
};

struct DNSKeyHash {
  using is_transparent = void;
  size_t operator()(const DNSRowKey& k) const;
  size_t operator()(const DNSKeyRef& k) const noexcept;
};

struct DNSKeyEq {
  using is_transparent = void;
  bool operator()(const DNSRowKey& a, const DNSRowKey& b) const { return a == b; }
  bool operator()(const DNSKeyRef& a, const DNSRowKey& b) const;
  bool operator()(const DNSRowKey& a, const DNSKeyRef& b) const { return (*this)(b, a); }
};

// What a DNS row keeps between drains: numbers and the answers' bytes, so
// that a message with the row's own values is told apart by comparing them,
// and none of it is spelled out before the drain.
struct DNSRow {
  uint64_t Count = 0;
  Time FirstSeen{};
  Time LastSeen{};
  // The latest non-empty answers: each one's data length as one byte, then
  // its data (the address), in record order. A string for its inline room
  // (three IPv4 answers need no allocation) and its reused buffer.
  std::string AnswerBytes;
  uint16_t Flags = 0;  // the latest flag word with a named bit; 0 before one
  uint8_t Rcode = 0;
  bool HasRcode = false;
};

// What Drain hands back: both lists sorted (see Drain).
struct Drained {
  std::vector<FlowEntry> flows;
  std::vector<DNSEntry> dns;
};

// Times are passed in by the caller; the aggregator reads no clock. Memory
// stays bounded whatever the rate of new keys (a flood of random DNS names is
// one new row per packet): the tables tell their owner once when they fill up
// (SetOnFull), so it can drain them at once, and refuse new rows past a hard
// ceiling a little above maxKeys until the next drain.
class Aggregator {
 public:
  // Empty tables, no overflows. `maxKeys` is the row count at which Full
  // turns true and the fill is announced; `window` is recorded only (the
  // agent's timer drains).
  // `maxIndexSlots` bounds the DNS row index (a power of two); rows past
  // half of it are kept in the table alone.
  static constexpr size_t kMaxDNSSlots = size_t{1} << 20;  // 80 MiB of address space
  Aggregator(int64_t maxKeys, std::chrono::seconds window, size_t maxIndexSlots = kMaxDNSSlots);
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Called once per window, by the add that makes the rows number maxKeys
  // (flow and DNS rows together), on that adder's thread and after the lock
  // is released: it may call back into the aggregator, but it should only
  // wake the task that drains (the agent writes an eventfd of its main
  // loop), since a capture or conntrack thread waits for it. Set it before
  // any add runs; an empty function turns the announcement off.
  void SetOnFull(std::function<void()> onFull);

  // Counts one flow event under `key` at time `t`. Returns true when the
  // key's destination address was not passed to AddFlow before in this
  // window (whatever the direction, protocol, source or port). A new key
  // while the rows already number Ceiling() is refused: counted in Refused
  // and Overflows, its destination left unrecorded, and false returned.
  // Allocates nothing when the row and the destination exist.
  bool AddFlow(const FlowKey& key, uint64_t inputBytes, uint64_t outputBytes, Time t);
  bool AddFlow(const FlowKeyRef& key, uint64_t inputBytes, uint64_t outputBytes, Time t);

  // Adds bytes that flowed in this window on a connection still open to
  // the row of `key` at time `t`, without counting a record (Count stays)
  // or a destination (the next AddFlow to it is still new); a new row may
  // thus have Count 0. Refused at the ceiling as AddFlow is: false, the
  // bytes not kept.
  bool AddBytes(const FlowKeyRef& key, uint64_t inputBytes, uint64_t outputBytes, Time t);

  // Counts one DNS message under `key` at time `t`, keeping what `v` tells
  // (see DNSValues). A new key is refused at the ceiling as in AddFlow.
  // Allocates nothing and spells out nothing when the row exists and either
  // holds the same answers or has room for new ones.
  void AddDNS(const DNSKeyRef& key, const DNSValues& v, Time t);

  // For a caller with work to do between knowing a DNS key and adding it:
  // DNSHash once, PrefetchDNS to start loading the key's place in the row
  // index while that work runs, then AddDNS with the same hash. Any thread,
  // no lock taken; a prefetch only hints the processor.
  static size_t DNSHash(const DNSKeyRef& key);
  // The same from the domain's hash, for a caller that has it (known).
  static size_t DNSHash(const DNSKeyRef& key, base::NameHash domainHash);
  void PrefetchDNS(size_t hash) const;
  void AddDNS(const DNSKeyRef& key, size_t hash, const DNSValues& v, Time t);

  // True when flow rows plus DNS rows number at least maxKeys.
  bool Full() const;

  // Ends the window: returns every row and starts afresh with empty tables
  // (every destination counts as new again, and the next fill is announced
  // again). Flow rows come by Count descending, then destination address
  // ascending (IPv4 before IPv6, then numeric value, then zone), then
  // destination port ascending, then protocol, direction, source address,
  // owner unit and uid (no uid first) ascending; DNS rows by Count
  // descending, then Domain in ascending byte order, then the type's name
  // (as text, "AAAA" before "MX"), client address and transport name
  // ascending. `early` marks a drain forced by a full table and adds one to
  // Overflows.
  Drained Drain(bool early);

  // Early drains plus refused keys since construction: both mean that a
  // window could not hold everything it saw.
  uint64_t Overflows() const;

  // Rows the tables hold now.
  struct RowCounts {
    uint64_t flows = 0;
    uint64_t dns = 0;
  };
  RowCounts Rows() const;

  // Keys refused at the ceiling since construction.
  uint64_t Refused() const;

  // Positions in the DNS row index now: it grows with the window's rows and
  // goes back to its first size at each drain (0 when it could not be made).
  size_t DNSIndexSlots() const;

  int64_t maxKeys() const { return maxKeys_; }
  // Most rows the tables ever hold: maxKeys plus a quarter (at least one
  // more), room for the adds that arrive while the owner wakes up to drain.
  int64_t Ceiling() const { return ceiling_; }
  std::chrono::seconds windowed() const { return windowed_; }

 private:
  using FlowTable = std::unordered_map<FlowKey, FlowStat, FlowKeyHash, FlowKeyEq>;
  using DNSTable = std::unordered_map<DNSRowKey, DNSRow, DNSKeyHash, DNSKeyEq>;
  using DstSet = std::unordered_set<net::IPAddr>;

  // With mu_ held, before a new row goes in: false when the ceiling refuses
  // it (counted). Sets *announce when this row is the one that fills the
  // tables.
  bool roomLocked(bool* announce);
  // The window's row of `key`, made (stamped first seen at `t`) when there is
  // room; null when the table is full.
  FlowStat* flowRowLocked(const FlowKeyRef& key, Time t, bool* announce);

  // The DNS rows a key that fits (an address without a zone, as every
  // captured one is, and a domain of at most 255 bytes) has, each whole in
  // two cache lines of its own: the key and its name in the first, the
  // counts and answers in the second. A name longer than kInlineDomain keeps
  // its first kDomainHead bytes there and the rest on the heap, read only
  // when all else matched. The rows sit in one mapping in the order made,
  // so that names asked in the order they were first asked (a client
  // working through a list, a resolver's regular clients) read neighbouring
  // lines and pages; an open-addressed index of their hashes finds them. A
  // lookup thus costs one index slot and the row, against the table's
  // bucket, node and name on the heap. The other keys, and rows that find
  // no room (the index at its bound and half full, or no mapping at all),
  // live in dns_, the table, which a lookup asks only when the rows cannot
  // hold the key or some rows of the window went there.
  //
  // The index starts at kFirstDNSSlots and doubles whenever half full, up
  // to twice the ceiling (as a power of two) and the bound given at
  // construction, so that a window's slots sit close together: each size is
  // its own anonymous mapping, rebuilt from the hashes it holds without
  // reading a row. The rows' mapping has room for as many rows as the
  // largest index holds and is touched only as rows are made. Drain takes
  // the rows' mapping out for a spare one emptied at the last drain (so a
  // window that fills its table faults in no pages again) and maps a
  // first-size index.
  //
  // PrefetchDNS reads the index's address and mask without the lock, from
  // two atomics republished at each change: a stale or mixed pair only
  // prefetches a line no longer used, and a prefetch never faults, even on
  // memory unmapped since.
  static constexpr size_t kInlineDomain = 35;
  // A longer name's bytes in the slot, followed by the pointer to the rest.
  static constexpr size_t kDomainHead = kInlineDomain - sizeof(char*);
  static constexpr size_t kInlineAnswers = 24;
  struct alignas(64) DNSSlot {
    // First line: what a lookup compares.
    uint64_t tag;  // the key's hash with its top bit set
    uint8_t src[16];
    uint16_t qtype;
    uint8_t protocol;
    uint8_t family;
    uint8_t domainLen;
    char domain[kInlineDomain];  // the name, or its head and a tail's address
    // Second line: what an add changes.
    uint64_t count;
    Time firstSeen;
    Time lastSeen;
    uint16_t flags;
    uint8_t rcode;
    bool hasRcode;
    uint16_t answersLen;  // bytes of answers, in the AnswerBytes form of DNSRow
    uint16_t answersCap;  // bytes the heap buffer holds; 0: answers inline
    uint8_t* answersHeap;
    uint8_t answers[kInlineAnswers];
  };
  static_assert(sizeof(DNSSlot) == 128);
  struct DNSIndexSlot {
    uint64_t tag;  // the row's tag
    uint64_t row;  // the row's place in dnsRows_ plus one; 0: empty
  };
  static constexpr size_t kFirstDNSSlots = 64;
  // True when `key` can have a row in dnsRows_.
  static bool fitsSlot(const DNSKeyRef& key);
  DNSSlot* findDNSSlotLocked(const DNSKeyRef& key, size_t hash);
  // A new row for `key` (fitsSlot), first seen at `t`; null when the index
  // is at its bound and half full, or was never mapped.
  DNSSlot* newDNSSlotLocked(const DNSKeyRef& key, size_t hash, Time t);
  // The table's row of `key`, made when there is room; null when refused.
  DNSRow* tableDNSRowLocked(const DNSKeyRef& key, Time t, bool* announce);
  // Replaces the index with a fresh one of `slots` positions, holding the
  // current one's rows; false, the index unchanged, when the mapping fails.
  bool growDNSIndexLocked(size_t slots);
  void putDNSIndexLocked(uint64_t tag, uint64_t row);
  void publishDNSIndexLocked();
  size_t dnsSlotLimit_ = 0;  // the most positions the index may grow to
  // Unmapped when no mapping could be made: every row in dns_.
  base::MappedArray<DNSIndexSlot> dnsIndex_;
  size_t dnsIndexMask_ = 0;
  std::atomic<const DNSIndexSlot*> dnsIndexShared_{nullptr};
  std::atomic<size_t> dnsIndexMaskShared_{0};
  // The window's rows, [0, dnsSlotRows_) in use, the rest zero; and zeroed
  // rows for the next window, or unmapped.
  base::MappedArray<DNSSlot> dnsRows_;
  base::MappedArray<DNSSlot> dnsRowsSpare_;
  size_t dnsSlotRows_ = 0;        // rows in dnsRows_ this window
  bool dnsSlotsRefused_ = false;  // a key that fits went to dns_ this window
  // Taken for every DNS message and flow update, and by Drain for a few
  // pointer swaps: the inline lock, not a library call each time.
  mutable base::TableLock mu_;
  FlowTable flows_;
  DNSTable dns_;
  const int64_t maxKeys_;
  const int64_t ceiling_;
  const std::chrono::seconds windowed_;
  DstSet seenDst_;
  uint64_t overflows_ = 0;
  uint64_t refused_ = 0;
  bool announced_ = false;  // the current window's fill was announced
  std::function<void()> onFull_;
};

// The agent's constructor form: a new aggregator on the heap.
std::unique_ptr<Aggregator> New(int64_t maxKeys, std::chrono::seconds window);

}  // namespace agg
