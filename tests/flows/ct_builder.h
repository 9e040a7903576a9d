// Builds ctnetlink messages byte by byte for tests, the way the kernel lays
// them out: netlink header, nfgenmsg, attributes padded to 4 bytes, nests
// flagged NLA_F_NESTED, numbers in network order.
#pragma once

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/ip.h"

namespace flows::testing {

// Collects a message in one flat buffer, with the start offset of each open nest kept on a stack
// until End() can write its length. Every Begin() needs a matching End(), innermost first, and
// End() must not be called with no nest open. Length and type fields are written in host order, as
// netlink headers are; only the BE16, BE32 and BE64 values are big-endian.
class MsgBuilder {
 public:
  // `type` is the full netlink type ((subsystem << 8) | message).
  MsgBuilder(uint16_t type, uint16_t flags, uint8_t family = AF_INET) {
    // Reserves the 16 header bytes with nlmsg_len still zero, as the total is known only once
    // Bytes() is called.
    Grow(sizeof(nlmsghdr));
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    std::memcpy(b_.data(), &h, sizeof h);
    const uint8_t nfg[4] = {family, NFNETLINK_V0, 0, 0};
    Raw(nfg, 4);
  }

  MsgBuilder& Begin(uint16_t type) {
    // An offset is kept, not a pointer, because later appends may reallocate the buffer.
    open_.push_back(b_.size());
    Header(type | NLA_F_NESTED);
    return *this;
  }
  MsgBuilder& End() {
    const size_t start = open_.back();
    open_.pop_back();
    // The nest's length counts its own 4-byte header and its children with their padding. One U8
    // inside gives 4 + 8 = 12. Put() leaves the buffer at a multiple of 4, so a nest needs no
    // padding of its own.
    SetLen16(start, b_.size() - start);
    return *this;
  }
  MsgBuilder& Put(uint16_t type, const void* data, size_t len) {
    const size_t start = b_.size();
    Header(type);
    Raw(data, len);
    // The length leaves out the padding that follows: a 1-byte value has length 5 but takes up 8
    // bytes.
    SetLen16(start, 4 + len);
    while (b_.size() % 4) b_.push_back(0);
    return *this;
  }
  MsgBuilder& U8(uint16_t type, uint8_t v) { return Put(type, &v, 1); }
  MsgBuilder& BE16(uint16_t type, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return Put(type, b, 2);
  }
  MsgBuilder& BE32(uint16_t type, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return Put(type, b, 4);
  }
  MsgBuilder& BE64(uint16_t type, uint64_t v) {
    uint8_t b[8];
    // The shift runs from 56 for the first byte to 0 for the last, so the most significant byte
    // goes first.
    for (int i = 0; i < 8; i++) b[i] = uint8_t(v >> (56 - 8 * i));
    return Put(type, b, 8);
  }
  // CTA_IP_V4_* or CTA_IP_V6_* by the address's family.
  MsgBuilder& Addr(bool src, const net::IPAddr& a) {
    if (a.Is4()) return Put(src ? CTA_IP_V4_SRC : CTA_IP_V4_DST, a.bytes(), 4);
    return Put(src ? CTA_IP_V6_SRC : CTA_IP_V6_DST, a.bytes(), 16);
  }

  std::vector<uint8_t> Bytes() const {
    // The total is patched into a copy, so the builder stays unchanged and can be extended and
    // read again.
    std::vector<uint8_t> out = b_;
    const uint32_t len = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &len, 4);
    return out;
  }

 private:
  void Grow(size_t n) { b_.resize(b_.size() + n); }
  void Raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void Header(uint16_t type) {
    // The zero holds the place of the length, which Put() or End() fills in through SetLen16().
    const uint16_t h[2] = {0, type};
    Raw(h, 4);
  }
  void SetLen16(size_t at, size_t len) {
    const uint16_t l = static_cast<uint16_t>(len);
    std::memcpy(b_.data() + at, &l, 2);
  }

  std::vector<uint8_t> b_;
  std::vector<size_t> open_;
};

// The cast back to 16 bits loses nothing: subsystem 1 with message 1 gives 0x101, or 257.
inline uint16_t CtType(uint8_t msg) { return (NFNL_SUBSYS_CTNETLINK << 8) | msg; }
inline uint16_t ExpType(uint8_t msg) { return (NFNL_SUBSYS_CTNETLINK_EXP << 8) | msg; }
inline constexpr uint16_t kCreate = NLM_F_CREATE | NLM_F_EXCL;

// What a test connection message holds; empty optionals are left out.
struct CtParams {
  uint16_t type = CtType(IPCTNL_MSG_CT_NEW);
  uint16_t flags = kCreate;
  std::string src, dst;  // "" = attribute absent
  uint8_t proto = 6;
  // These are wider than the wire fields so that -1 lies outside their range and 0 can still be
  // sent as a real value.
  int srcPort = -1, dstPort = -1;      // -1 = absent
  int icmpType = -1, icmpCode = -1;    // CTA_PROTO_ICMP_*
  int icmp6Type = -1, icmp6Code = -1;  // CTA_PROTO_ICMPV6_*
  int64_t origBytes = -1, replyBytes = -1;
  // A reply tuple with swapped, different addresses, which must be ignored.
  bool withReply = true;
};

// Dereferences the parse result unchecked, so the text must be a valid address.
inline net::IPAddr MustAddr(const std::string& s) { return *net::IPAddr::Parse(s); }

// Writes the address nest, then the protocol nest. With `swap` set, source and destination trade
// places for both addresses and ports, which gives the reply direction: ports 1 to 2 become 2 to
// 1.
inline void PutTuple(MsgBuilder& b, uint16_t which, const CtParams& s, bool swap) {
  b.Begin(which).Begin(CTA_TUPLE_IP);
  const std::string& a = swap ? s.dst : s.src;
  const std::string& z = swap ? s.src : s.dst;
  if (!a.empty()) b.Addr(true, MustAddr(a));
  if (!z.empty()) b.Addr(false, MustAddr(z));
  b.End().Begin(CTA_TUPLE_PROTO).U8(CTA_PROTO_NUM, s.proto);
  const int sp = swap ? s.dstPort : s.srcPort, dp = swap ? s.srcPort : s.dstPort;
  if (sp >= 0) b.BE16(CTA_PROTO_SRC_PORT, uint16_t(sp));
  if (dp >= 0) b.BE16(CTA_PROTO_DST_PORT, uint16_t(dp));
  // A swapped tuple carries type 0, echo reply, whatever type was asked for; the code is sent
  // unchanged.
  if (s.icmpType >= 0) b.U8(CTA_PROTO_ICMP_TYPE, uint8_t(swap ? 0 : s.icmpType));
  if (s.icmpCode >= 0) b.U8(CTA_PROTO_ICMP_CODE, uint8_t(s.icmpCode));
  // 129 is the ICMPv6 echo reply, the answer to a request of type 128.
  if (s.icmp6Type >= 0) b.U8(CTA_PROTO_ICMPV6_TYPE, uint8_t(swap ? 129 : s.icmp6Type));
  if (s.icmp6Code >= 0) b.U8(CTA_PROTO_ICMPV6_CODE, uint8_t(s.icmp6Code));
  b.End().End();
}

inline std::vector<uint8_t> BuildCt(const CtParams& s) {
  // The header's family follows the source address alone, so an empty source gives AF_INET. Addr()
  // still picks each address attribute by that address's own family.
  const bool v6 = (!s.src.empty() && s.src.find(':') != std::string::npos);
  MsgBuilder b(s.type, s.flags, v6 ? AF_INET6 : AF_INET);
  PutTuple(b, CTA_TUPLE_ORIG, s, false);
  if (s.withReply) PutTuple(b, CTA_TUPLE_REPLY, s, true);
  b.BE32(CTA_STATUS, 0x18e).BE32(CTA_TIMEOUT, 120);
  // Zero is a count like any other and is sent; only a negative value leaves the nest out.
  if (s.origBytes >= 0) {
    b.Begin(CTA_COUNTERS_ORIG).BE64(CTA_COUNTERS_PACKETS, 3).BE64(CTA_COUNTERS_BYTES,
                                                                  uint64_t(s.origBytes));
    b.End();
  }
  if (s.replyBytes >= 0) {
    b.Begin(CTA_COUNTERS_REPLY).BE64(CTA_COUNTERS_PACKETS, 4).BE64(CTA_COUNTERS_BYTES,
                                                                   uint64_t(s.replyBytes));
    b.End();
  }
  b.BE32(CTA_ID, 0x12345678);
  return b.Bytes();
}

}  // namespace flows::testing
