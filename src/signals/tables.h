// The windowed tables of DNS threat signals: per (client, registered domain,
// owner) what a tunnel leaves behind, and per (client, owner) what a domain
// generator leaves behind; drained at the end of each window into the rows
// worth reporting. Bounded: a window holds at most `maxKeys` rows per table,
// and further keys are counted as overflow, never stored.
//
// Threads: Observe runs on every capture read thread at once, Drain on the
// main thread; one mutex guards both tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/slot_index.h"
#include "net/ip.h"
#include "signals/names.h"
#include "signals/sketch.h"

namespace signals {

struct Thresholds {
  // A registered domain looks like a tunnel for a client in a window when
  // that client asked at least this many queries under it...
  uint64_t minQueries = 25;
  // ... naming at least this many distinct names...
  uint64_t minDistinctNames = 15;
  // ... and its names are long (a label of at least this many bytes) or
  // random (mean entropy at least this many thousandths of a bit a byte).
  uint32_t longLabel = 30;
  uint32_t randomEntropyMilli = 4000;
  // A client looks like a domain generator when at least this many distinct
  // registered domains answered it NXDOMAIN in a window.
  uint64_t nxdomainDomains = 25;
  // Rows reported per table and window besides the suspect ones.
  size_t topRows = 20;
  size_t maxKeys = 10000;
};

// The local owner of a query, when attribution is on: part of the keys.
struct Owner {
  std::string unit;
  uint32_t uid = 0;
  bool known = false;
  bool operator==(const Owner&) const = default;
};

// One DNS message as the signals read it.
struct Query {
  net::IPAddr client;
  std::string_view name;  // the question, any letter case, no trailing dot
  uint16_t qtype = 0;
  bool response = false;
  uint8_t rcode = 0;
  const Owner* owner = nullptr;  // null: no attribution
  std::chrono::system_clock::time_point time;
};

struct DomainRow {
  net::IPAddr client;
  std::string domain;
  Owner owner;
  uint64_t queries = 0;
  uint64_t distinctNames = 0;
  uint64_t nxdomain = 0;
  uint32_t longestLabel = 0;
  uint32_t entropyMilli = 0;  // mean over the distinct names with a subdomain
  uint64_t unusualTypes = 0;  // TXT, NULL and ANY queries
  uint64_t subdomainBytes = 0;
  bool tunnelSuspect = false;
  std::chrono::system_clock::time_point first, last;
};

struct ClientRow {
  net::IPAddr client;
  Owner owner;
  uint64_t queries = 0;
  uint64_t distinctDomains = 0;
  uint64_t nxdomain = 0;
  uint64_t nxdomainDomains = 0;
  bool dgaSuspect = false;
  std::chrono::system_clock::time_point first, last;
};

struct Drained {
  std::vector<DomainRow> domains;  // suspects first, then by distinct names
  std::vector<ClientRow> clients;  // suspects first, then by NXDOMAIN
};

struct Stats {
  uint64_t rows = 0;      // rows held now, both tables
  uint64_t overflow = 0;  // keys refused at the bound since start
  uint64_t sketchBytes = 0;
  uint64_t tableBytes = 0;  // the rows and their indexes, sketches apart
};

class Tables {
 public:
  // `domains` must outlive the tables.
  Tables(const RegisteredDomains& domains, const Thresholds& t);

  // Counts a query (only queries, as asked, and responses for their
  // NXDOMAIN: a query and its answer count once).
  void Observe(const Query& q);
  // Everything of the window ends; the rows worth reporting come out.
  Drained Drain();
  Stats stats() const;

 private:
  static constexpr uint32_t kNoRow = UINT32_MAX;
  struct DomainKey {
    net::IPAddr client;
    std::string domain;
    Owner owner;
  };
  struct ClientKey {
    net::IPAddr client;
    Owner owner;
  };
  struct DomainAcc {
    uint64_t queries = 0, nxdomain = 0, unusual = 0, subBytes = 0;
    uint64_t entropySum = 0, entropyN = 0;
    uint32_t longest = 0;
    DistinctSketch names;
    std::chrono::system_clock::time_point first, last;
  };
  struct ClientAcc {
    uint64_t queries = 0, nxdomain = 0;
    DistinctSketch domains, nxDomains;
    std::chrono::system_clock::time_point first, last;
  };
  struct DomainEntry {
    DomainKey key;
    uint64_t hash;
    // The client's row, once looked up: a message then costs one lookup.
    uint32_t client = kNoRow;
    DomainAcc acc;
  };
  struct ClientEntry {
    ClientKey key;
    uint64_t hash;
    ClientAcc acc;
  };
  // Finds the row of `hash` for which `match(row)` holds, or makes one
  // with `make()` while the window holds fewer than max_keys rows; kNoRow
  // when refused (counted as overflow).
  template <typename Entry, typename Match, typename Make>
  uint32_t row(std::vector<Entry>& rows, base::SlotIndex& index, uint64_t hash, Match&& match,
               Make&& make);

  bool tunnel(const DomainAcc& a) const;

  const RegisteredDomains& rd_;
  const Thresholds t_;
  const uint64_t seed_;
  mutable std::mutex mu_;
  std::vector<DomainEntry> domains_;
  std::vector<ClientEntry> clients_;
  base::SlotIndex domainIndex_{0}, clientIndex_{0};
  uint64_t overflow_ = 0;
};

}  // namespace signals
