// IP address and network prefix values used across the agent.
//
// `IPAddr` is an IPv4 or IPv6 address (IPv6 with an optional zone), compared
// and hashed by value, printed as dotted decimal or RFC 5952 text. `Prefix` is
// a masked CIDR prefix. Both are plain immutable-by-convention values: safe to
// copy and read from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

class IPAddr {
 public:
  enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

  // The zero value is no address (Family::kNone); it prints as "invalid IP".
  IPAddr() = default;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Four bytes in network order.
  static IPAddr FromV4Bytes(const uint8_t* b4);
  // Sixteen bytes in network order; the address stays IPv6 even when it is
  // IPv4-mapped (call Unmap for the plain IPv4 form).
  static IPAddr FromV6Bytes(const uint8_t* b16, std::string_view zone = {});
  // This address becomes FromV4Bytes(b4), or FromV6Bytes(b16).Unmap(), in
  // place: no temporary, and its zone's storage is kept (hot paths).
  void AssignV4Bytes(const uint8_t* b4);
  void AssignV6BytesUnmapped(const uint8_t* b16);

  // Parses "192.0.2.1", "2001:db8::1", "fe80::1%eth0", "::ffff:192.0.2.1".
  // IPv4 parts must be decimal without leading zeros. Error texts are
  // `ParseAddr("x"): <reason>`.
  static base::Result<IPAddr> Parse(std::string_view s);

  Family family() const { return family_; }
  bool valid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The plain IPv4 address for an IPv4-mapped IPv6 address, else itself.
  IPAddr Unmap() const;

  bool IsLoopback() const;
  bool IsUnspecified() const;

  // Bytes in network order: 4 for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return b_.data(); }
  size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  const std::string& zone() const { return zone_; }
  // IPv4 as a host-order integer (0 for other families).
  uint32_t V4Uint() const;

  // Dotted decimal, RFC 5952 for IPv6 ("::ffff:1.2.3.4" for a mapped address,
  // "%zone" appended when set), "invalid IP" for the zero value.
  std::string String() const;
  // Appends String() to out without a temporary (hot paths).
  void AppendTo(std::string& out) const;

  // Order: no address, then IPv4, then IPv6; by numeric value; then zone text.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const;

  size_t Hash() const;

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  // `addr` must be valid and bits within its family; host bits are cleared.
  Prefix(const IPAddr& addr, int bits);

  // Parses "10.0.0.0/8" or "2001:db8::/32": an address (no zone), a slash and
  // a decimal length within the family's bits. A bare address is refused.
  // The result is masked. Error texts are `ParsePrefix("x"): <reason>`.
  static base::Result<Prefix> Parse(std::string_view s);

  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid(); }

  // True when `a` is of the prefix's family and lies inside it. An IPv4
  // prefix never contains an IPv6 address (mapped or not) and the reverse.
  bool Contains(const IPAddr& a) const;

  std::string String() const;
  bool operator==(const Prefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = 0;
};

}  // namespace net

template <>
struct std::hash<net::IPAddr> {
  size_t operator()(const net::IPAddr& a) const noexcept { return a.Hash(); }
};
