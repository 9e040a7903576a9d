// Windowed summary tables: flow events counted per connection key, DNS
// messages per question key, drained by the agent once per window.
//
// Thread-safety: every operation of Aggregator takes one internal mutex, so
// the flow handler, the DNS read tasks and the main task may call it at the
// same time. Times are passed in by the caller; the aggregator reads no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/ip.h"

namespace agg {

using Time = std::chrono::system_clock::time_point;

// Key of a flow row; equal when all five fields are equal.
struct FlowKey {
  std::string Direction;  // "outbound" or "inbound"
  std::string Protocol;   // "TCP", "UDP", "ICMP" or "IPV6-ICMP"
  net::IPAddr SrcIP;
  net::IPAddr DstIP;
  uint16_t DstPort = 0;

  bool operator==(const FlowKey&) const = default;
};

struct FlowStat {
  uint64_t Count = 0;        // AddFlow calls for the key in the window
  uint64_t InputBytes = 0;   // sum of the input byte counts passed
  uint64_t OutputBytes = 0;  // sum of the output byte counts passed
  Time FirstSeen{};          // time of the window's first call for the key
  Time LastSeen{};           // time of the latest call for the key
};

// Key of a DNS row; equal when all three fields are equal.
struct DNSKey {
  net::IPAddr SrcIP;  // the asking host
  std::string Domain;
  std::string QType;

  bool operator==(const DNSKey&) const = default;
};

struct DNSStat {
  uint64_t Count = 0;     // AddDNS calls for the key in the window
  std::string Answers;    // latest non-empty answers text
  std::string RcodeName;  // latest non-empty response-code name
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

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};

struct DNSKeyHash {
  size_t operator()(const DNSKey& k) const noexcept;
};

// What Drain hands back: both lists sorted (see Drain).
struct Drained {
  std::vector<FlowEntry> flows;
  std::vector<DNSEntry> dns;
};

class Aggregator {
 public:
  // Empty tables, no overflows. `maxKeys` is the row count at which Full
  // turns true; `window` is recorded only (the agent's timer drains).
  Aggregator(int64_t maxKeys, std::chrono::seconds window);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Counts one flow event under `key` at time `t`. Returns true when the
  // key's destination address was not passed to AddFlow before in this
  // window (whatever the direction, protocol, source or port). Never refuses
  // a key. Allocates nothing when the row and the destination exist.
  bool AddFlow(const FlowKey& key, uint64_t inputBytes, uint64_t outputBytes, Time t);

  // Counts one DNS message under `key` at time `t`. Each non-empty text
  // replaces the row's last one; an empty text never clears it.
  void AddDNS(const DNSKey& key, std::string_view answers, std::string_view rcodeName,
              std::string_view flags, Time t);

  // True when flow rows plus DNS rows number at least maxKeys.
  bool Full() const;

  // Ends the window: returns every row and starts afresh with empty tables
  // (every destination counts as new again). Flow rows come by Count
  // descending, then destination address ascending (IPv4 before IPv6, then
  // numeric value, then zone), then destination port ascending; DNS rows by
  // Count descending, then Domain in ascending byte order. `early` marks a
  // drain forced by a full table and adds one to Overflows.
  Drained Drain(bool early);

  // Number of early drains since construction.
  uint64_t Overflows() const;

  int64_t maxKeys() const { return maxKeys_; }
  std::chrono::seconds windowed() const { return windowed_; }

 private:
  using FlowTable = std::unordered_map<FlowKey, FlowStat, FlowKeyHash>;
  using DNSTable = std::unordered_map<DNSKey, DNSStat, DNSKeyHash>;
  using DstSet = std::unordered_set<net::IPAddr>;

  mutable std::mutex mu_;
  FlowTable flows_;
  DNSTable dns_;
  const int64_t maxKeys_;
  const std::chrono::seconds windowed_;
  DstSet seenDst_;
  uint64_t overflows_ = 0;
};

// The agent's constructor form: a new aggregator on the heap.
std::unique_ptr<Aggregator> New(int64_t maxKeys, std::chrono::seconds window);

}  // namespace agg
