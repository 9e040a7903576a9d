// Hand-built Ethernet frames for the capture tests: IPv4 and IPv6 UDP with
// every header field settable, so that each test states only what it varies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace capture::testing {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kMacA = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
inline constexpr Mac kMacB = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
inline constexpr Mac kMacElsewhere = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x99};
inline constexpr Mac kMacBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline constexpr uint16_t kEthIPv4 = 0x0800;
inline constexpr uint16_t kEthIPv6 = 0x86dd;
inline constexpr uint16_t kEthVLAN = 0x8100;
inline constexpr uint16_t kEthARP = 0x0806;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A UDP header and payload. `len` overrides the length field (else 8 + payload).
struct Udp {
  uint16_t sport = 40000;
  uint16_t dport = 53;
  std::optional<uint16_t> len;
  Bytes payload;
};

inline Bytes UdpBytes(const Udp& u) {
  Bytes b;
  Put16(b, u.sport);
  Put16(b, u.dport);
  Put16(b, u.len ? *u.len : static_cast<uint16_t>(8 + u.payload.size()));
  Put16(b, 0);  // no checksum, as UDP over IPv4 allows
  Append(b, u.payload);
  return b;
}

// A TCP header (data offset 5 words plus `options`) and payload.
struct Tcp {
  uint16_t sport = 40000;
  uint16_t dport = 53;
  uint32_t seq = 1000;
  uint8_t flags = 0x18;  // PSH, ACK
  Bytes options;         // a multiple of four bytes
  Bytes payload;
};

inline Bytes TcpBytes(const Tcp& t) {
  Bytes b;
  Put16(b, t.sport);
  Put16(b, t.dport);
  Put16(b, static_cast<uint16_t>(t.seq >> 16));
  Put16(b, static_cast<uint16_t>(t.seq));
  Put16(b, 0);  // acknowledgment number
  Put16(b, 0);
  b.push_back(static_cast<uint8_t>(((20 + t.options.size()) / 4) << 4));
  b.push_back(t.flags);
  Put16(b, 65535);  // window
  Put16(b, 0);      // checksum
  Put16(b, 0);      // urgent pointer
  Append(b, t.options);
  Append(b, t.payload);
  return b;
}

inline Bytes Ethernet(uint16_t etherType, const Bytes& rest, const Mac& dst = kMacB,
                      const Mac& src = kMacA) {
  Bytes b(dst.begin(), dst.end());
  b.insert(b.end(), src.begin(), src.end());
  Put16(b, etherType);
  Append(b, rest);
  return b;
}

struct V4 {
  std::array<uint8_t, 4> src = {192, 0, 2, 1};
  std::array<uint8_t, 4> dst = {192, 0, 2, 2};
  uint8_t proto = 17;
  uint16_t flagsFrag = 0;      // flags (top 3 bits) and fragment offset
  Bytes options;               // appended to the 20-byte header
  std::optional<uint8_t> ihl;  // header length field override (4-byte words)
};

// An IPv4 header (with a correct checksum) followed by `body`.
inline Bytes IPv4(const V4& h, const Bytes& body) {
  const size_t hlen = 20 + h.options.size();
  Bytes b;
  b.push_back(static_cast<uint8_t>(0x40 | (h.ihl ? *h.ihl : hlen / 4)));
  b.push_back(0);
  Put16(b, static_cast<uint16_t>(hlen + body.size()));
  Put16(b, 0x1234);  // identification
  Put16(b, h.flagsFrag);
  b.push_back(64);
  b.push_back(h.proto);
  Put16(b, 0);
  b.insert(b.end(), h.src.begin(), h.src.end());
  b.insert(b.end(), h.dst.begin(), h.dst.end());
  Append(b, h.options);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < hlen; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = static_cast<uint8_t>(~sum >> 8);
  b[11] = static_cast<uint8_t>(~sum);
  Append(b, body);
  return b;
}

using V6Addr = std::array<uint8_t, 16>;
inline constexpr V6Addr kV6Src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr V6Addr kV6Dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

struct V6 {
  V6Addr src = kV6Src;
  V6Addr dst = kV6Dst;
  uint8_t nextHeader = 17;
};

// The fixed 40-byte IPv6 header followed by `body`.
inline Bytes IPv6(const V6& h, const Bytes& body) {
  Bytes b = {0x60, 0, 0, 0};
  Put16(b, static_cast<uint16_t>(body.size()));
  b.push_back(h.nextHeader);
  b.push_back(64);
  b.insert(b.end(), h.src.begin(), h.src.end());
  b.insert(b.end(), h.dst.begin(), h.dst.end());
  Append(b, body);
  return b;
}

// An 8-byte hop-by-hop options header (PadN only) announcing `next`.
inline Bytes HopByHop(uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }

// Common whole frames.
inline Bytes V4UdpFrame(const Udp& u, const V4& h = {}) {
  return Ethernet(kEthIPv4, IPv4(h, UdpBytes(u)));
}
inline Bytes V6UdpFrame(const Udp& u, const V6& h = {}) {
  return Ethernet(kEthIPv6, IPv6(h, UdpBytes(u)));
}
inline Bytes V4TcpFrame(const Tcp& t, V4 h = {}) {
  h.proto = 6;
  return Ethernet(kEthIPv4, IPv4(h, TcpBytes(t)));
}
inline Bytes V6TcpFrame(const Tcp& t, V6 h = {}) {
  h.nextHeader = 6;
  return Ethernet(kEthIPv6, IPv6(h, TcpBytes(t)));
}

// A DNS query for www.example.test A with the given id: 12-byte header and
// one question.
inline Bytes DnsQuery(uint16_t id) {
  Bytes b;
  Put16(b, id);
  Bytes rest = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a',
                'm',  'p',  'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  Append(b, rest);
  return b;
}

}  // namespace capture::testing
