// Fixed-size address keys for the enrichment tables: an address as family plus
// sixteen bytes, so that table keys hash and compare without touching a string
// and a lookup never allocates.
//
// Plain values; safe to copy and read from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/ip.h"

namespace enrich {

// Times given to the enrichment tables: a duration since an epoch the caller
// chooses. One table must always be fed from one clock; Now() reads the
// monotonic clock, which is the right one unless packet timestamps are used.
using Time = std::chrono::nanoseconds;
inline Time Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// An address reduced to what identifies a host on the wire: IPv4-mapped IPv6
// addresses become plain IPv4 (the DNS parser and the flow tables both report
// them that way), and an IPv6 zone is dropped (conntrack carries none).
struct AddrKey {
  uint8_t family = 0;  // 0, 4 or 6, as net::IPAddr::Family
  std::array<uint8_t, 16> bytes{};

  static AddrKey From(const net::IPAddr& a);
  net::IPAddr ToIPAddr() const;

  bool operator==(const AddrKey&) const = default;
};

// 64-bit mixing of a few words; good enough spread for table buckets and
// cheap compared with a byte-wise hash.
inline uint64_t Mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t HashAddr(const AddrKey& k, uint64_t seed);

}  // namespace enrich
