// A fixed-size address key: an address as family plus sixteen bytes, for
// tables that hash and compare addresses without touching a string and for
// parsers that hand addresses to them without building an IPAddr.
//
// Plain values; safe to copy and read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "net/ip.h"

namespace net {

// An address reduced to what identifies a host on the wire: IPv4-mapped IPv6
// addresses become plain IPv4 (the DNS parser and the flow tables both report
// them that way), and an IPv6 zone is dropped (conntrack carries none).
struct AddrKey {
  uint8_t family = 0;  // 0, 4 or 6, as IPAddr::Family
  std::array<uint8_t, 16> bytes{};

  AddrKey() = default;
  // Implicit on purpose: every table key is built from an address, and the
  // conversion copies bytes only (no zone text), so keys made straight from
  // captured addresses cost no string copy.
  AddrKey(const IPAddr& a) {  // NOLINT(google-explicit-constructor)
    if (a.Is4()) {
      setV4(a.bytes());
    } else if (a.Is6()) {
      setV6(a.bytes());
    }
  }

  static AddrKey From(const IPAddr& a) { return AddrKey(a); }
  // Four bytes in network order.
  static AddrKey FromV4(const uint8_t* b4) {
    AddrKey k;
    k.setV4(b4);
    return k;
  }
  // Sixteen bytes in network order; an IPv4-mapped address becomes IPv4.
  static AddrKey FromV6(const uint8_t* b16) {
    AddrKey k;
    k.setV6(b16);
    return k;
  }
  IPAddr ToIPAddr() const {
    if (family == 4) return IPAddr::FromV4Bytes(bytes.data());
    if (family == 6) return IPAddr::FromV6Bytes(bytes.data());
    return IPAddr();
  }

  uint64_t Lo() const {
    uint64_t w;
    std::memcpy(&w, bytes.data(), 8);
    return w;
  }
  uint64_t Hi() const {
    uint64_t w;
    std::memcpy(&w, bytes.data() + 8, 8);
    return w;
  }

  // The key is written in place, a word at a time, as Lo and Hi read it: a
  // key built in a temporary and copied in would be read back, moments
  // later, across several smaller stores, which the processor cannot
  // forward and waits out on every message.
  void setWords(uint8_t fam, uint64_t lo, uint64_t hi) {
    family = fam;
    std::memcpy(bytes.data(), &lo, 8);
    std::memcpy(bytes.data() + 8, &hi, 8);
  }
  void setV4(const uint8_t* b4) {
    uint32_t w;
    std::memcpy(&w, b4, 4);
    // The address in the low bytes of the first word on either byte order.
    uint64_t lo = 0;
    std::memcpy(&lo, &w, 4);
    setWords(4, lo, 0);
  }
  void setV6(const uint8_t* b16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b16, kMapped, 12) == 0) return setV4(b16 + 12);
    uint64_t lo;
    uint64_t hi;
    std::memcpy(&lo, b16, 8);
    std::memcpy(&hi, b16 + 8, 8);
    setWords(6, lo, hi);
  }

  // Two word compares instead of a byte-wise one: keys are compared on every
  // probe of every table.
  bool operator==(const AddrKey& o) const {
    return family == o.family && Lo() == o.Lo() && Hi() == o.Hi();
  }
};

}  // namespace net
