#include "flows/ctnetlink.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <algorithm>
#include <string>

#include "base/cursor.h"

namespace flows {
namespace {

constexpr size_t kNlHdrLen = sizeof(nlmsghdr);  // 16
constexpr size_t kNfGenLen = sizeof(nfgenmsg);  // 4
constexpr size_t kAttrHdrLen = 4;

base::Error Malformed() { return base::Error("flows: malformed conntrack message"); }

base::Error Truncated() { return base::Error("flows: truncated netlink message"); }

// One attribute: its type (flags stripped) and its payload.
struct Attr {
  uint16_t type = 0;
  const uint8_t* data = nullptr;
  size_t len = 0;

  // A cursor over the payload when it has exactly `n` bytes (fixed-size
  // payloads: the kernel never pads inside the declared length, so any other
  // size is not a message we know); a failed cursor otherwise. With `n` a
  // constant, the reads that follow need no further checks.
  base::Cursor exactly(size_t n) const {
    if (len != n) {
      base::Cursor failed;
      failed.Fail();
      return failed;
    }
    return base::Cursor(data, n);
  }
};

// Walk over a run of netlink attributes (host-order length, header
// included, and type, then the payload, padded to 4 bytes). Every header is
// checked against what is left of the container before its payload is
// handed out; a bad length makes the whole run invalid (ok() false).
class AttrCursor {
 public:
  AttrCursor(const uint8_t* p, size_t n) : c_(p, n) {}

  bool Next(Attr* a) {
    if (c_.Remaining() == 0) return false;
    // nla_len (header included) and nla_type, host order. The header is
    // taken whole, so both loads are inside it.
    base::Cursor h = c_.Sub(kAttrHdrLen);
    const size_t len = h.HostU16();
    const uint16_t type = h.HostU16();
    if (!h.ok()) return false;
    if (len < kAttrHdrLen) {
      c_.Fail();
      return false;
    }
    a->len = len - kAttrHdrLen;
    a->data = c_.Bytes(a->len);
    if (a->data == nullptr) return false;
    a->type = type & NLA_TYPE_MASK;
    // Padding to 4 bytes follows; the last attribute may end without it.
    c_.SkipUpTo(NLA_ALIGN(len) - len);
    return true;
  }

  bool ok() const { return c_.ok(); }

 private:
  base::Cursor c_;
};

bool DecodeIP(const Attr& a, net::IPAddr* dst) {
  switch (a.type) {
    case CTA_IP_V4_SRC:
    case CTA_IP_V4_DST: {
      base::Cursor c = a.exactly(4);
      if (!c.ok()) return false;
      *dst = net::IPAddr::FromV4Bytes(c.Bytes(4));
      return true;
    }
    case CTA_IP_V6_SRC:
    case CTA_IP_V6_DST: {
      base::Cursor c = a.exactly(16);
      if (!c.ok()) return false;
      *dst = net::IPAddr::FromV6Bytes(c.Bytes(16));
      return true;
    }
    default:
      return true;
  }
}

bool DecodeTupleIP(const uint8_t* p, size_t n, CtFlow* f) {
  AttrCursor c(p, n);
  Attr a;
  while (c.Next(&a)) {
    switch (a.type) {
      case CTA_IP_V4_SRC:
      case CTA_IP_V6_SRC:
        if (!DecodeIP(a, &f->src)) return false;
        break;
      case CTA_IP_V4_DST:
      case CTA_IP_V6_DST:
        if (!DecodeIP(a, &f->dst)) return false;
        break;
      default:
        break;
    }
  }
  return c.ok();
}

bool U8(const Attr& a, uint8_t* v) {
  base::Cursor c = a.exactly(1);
  *v = c.U8();
  return c.ok();
}

bool BE16(const Attr& a, uint16_t* v) {
  base::Cursor c = a.exactly(2);
  *v = c.U16();
  return c.ok();
}

bool DecodeTupleProto(const uint8_t* p, size_t n, CtFlow* f) {
  AttrCursor c(p, n);
  Attr a;
  bool icmpType = false, icmpCode = false, icmp6Type = false, icmp6Code = false;
  while (c.Next(&a)) {
    bool good = true;
    switch (a.type) {
      case CTA_PROTO_NUM:
        good = U8(a, &f->proto);
        break;
      case CTA_PROTO_SRC_PORT:
        good = BE16(a, &f->srcPort);
        break;
      case CTA_PROTO_DST_PORT:
        good = BE16(a, &f->dstPort);
        break;
      case CTA_PROTO_ICMP_TYPE:
        good = icmpType = U8(a, &f->icmpType);
        break;
      case CTA_PROTO_ICMP_CODE:
        good = icmpCode = U8(a, &f->icmpCode);
        break;
      case CTA_PROTO_ICMPV6_TYPE:
        good = icmp6Type = U8(a, &f->icmpv6Type);
        break;
      case CTA_PROTO_ICMPV6_CODE:
        good = icmp6Code = U8(a, &f->icmpv6Code);
        break;
      default:
        break;
    }
    if (!good) return false;
  }
  f->hasICMP = icmpType && icmpCode;
  f->hasICMPv6 = icmp6Type && icmp6Code;
  return c.ok();
}

bool DecodeTuple(const uint8_t* p, size_t n, CtFlow* f) {
  AttrCursor c(p, n);
  Attr a;
  while (c.Next(&a)) {
    if (a.type == CTA_TUPLE_IP) {
      if (!DecodeTupleIP(a.data, a.len, f)) return false;
    } else if (a.type == CTA_TUPLE_PROTO) {
      if (!DecodeTupleProto(a.data, a.len, f)) return false;
    }
  }
  return c.ok();
}

// Counters come as 64-bit values on every kernel since 2.6.27; older ones
// sent 32-bit values under their own attribute types. Both are accepted.
bool DecodeCounters(const uint8_t* p, size_t n, uint64_t* bytes) {
  AttrCursor c(p, n);
  Attr a;
  while (c.Next(&a)) {
    if (a.type == CTA_COUNTERS_BYTES) {
      base::Cursor v = a.exactly(8);
      if (!v.ok()) return false;
      *bytes = v.U64();
    } else if (a.type == CTA_COUNTERS32_BYTES) {
      base::Cursor v = a.exactly(4);
      if (!v.ok()) return false;
      *bytes = v.U32();
    }
  }
  return c.ok();
}

}  // namespace

base::Result<size_t> frameLength(const uint8_t* p, size_t n) {
  if (n < kNlHdrLen) return base::Fail(Truncated());
  const size_t len = base::Cursor(p, n).HostU32();  // nlmsg_len
  if (len < kNlHdrLen || len > n) return base::Fail(Truncated());
  return len;
}

base::Result<CtEvent> decodeMessage(const uint8_t* msg, size_t len) {
  if (len < kNlHdrLen) return base::Fail(Truncated());
  base::Cursor c(msg, len);
  // The netlink header, in host order, checked whole above.
  base::Cursor h(c.Bytes(kNlHdrLen), kNlHdrLen);
  h.Skip(4);  // nlmsg_len: framed by the caller
  const uint16_t type = h.HostU16();
  const uint16_t flags = h.HostU16();
  h.Skip(8);  // nlmsg_seq, nlmsg_pid

  if (type == NLMSG_ERROR) {
    // The kernel reports failures to deliver (and acks) this way.
    const int32_t err = static_cast<int32_t>(c.HostU32());
    if (!c.ok()) return base::Fail(Truncated());
    if (err == 0) return base::Fail("flows: unexpected netlink acknowledgement");
    const int code = err < 0 ? -err : err;
    return base::Fail(base::Error("flows: netlink error: " + base::ErrnoText(code), code));
  }

  CtEvent ev;
  const unsigned subsys = NFNL_SUBSYS_ID(type);
  const unsigned msgType = NFNL_MSG_TYPE(type);
  if (subsys == NFNL_SUBSYS_CTNETLINK && msgType == IPCTNL_MSG_CT_NEW) {
    // The kernel marks a connection it has just confirmed with CREATE|EXCL;
    // a NEW message without them reports a change to a known one.
    ev.kind = (flags & (NLM_F_CREATE | NLM_F_EXCL)) ? CtEventKind::kNew : CtEventKind::kUpdate;
    ev.hasFlow = true;
  } else if (subsys == NFNL_SUBSYS_CTNETLINK && msgType == IPCTNL_MSG_CT_DELETE) {
    ev.kind = CtEventKind::kDestroy;
    ev.hasFlow = true;
  } else if (subsys == NFNL_SUBSYS_CTNETLINK_EXP && msgType == IPCTNL_MSG_EXP_NEW) {
    ev.kind = CtEventKind::kExpNew;
  } else if (subsys == NFNL_SUBSYS_CTNETLINK_EXP && msgType == IPCTNL_MSG_EXP_DELETE) {
    ev.kind = CtEventKind::kExpDestroy;
  } else {
    return base::Fail("flows: unexpected netlink message type " + std::to_string(type));
  }
  c.Skip(kNfGenLen);  // family, version, resource id
  if (!c.ok()) return base::Fail(Truncated());
  if (!ev.hasFlow) return ev;

  AttrCursor attrs(msg + c.Offset(), c.Remaining());
  Attr a;
  while (attrs.Next(&a)) {
    bool good = true;
    switch (a.type) {
      case CTA_TUPLE_ORIG:
        good = DecodeTuple(a.data, a.len, &ev.flow);
        break;
      case CTA_COUNTERS_ORIG:
        good = DecodeCounters(a.data, a.len, &ev.flow.origBytes);
        break;
      case CTA_COUNTERS_REPLY:
        good = DecodeCounters(a.data, a.len, &ev.flow.replyBytes);
        break;
      case CTA_ID: {
        base::Cursor v = a.exactly(4);
        ev.flow.id = v.U32();  // big-endian on the wire
        good = ev.flow.hasID = v.ok();
        break;
      }
      default:
        break;
    }
    if (!good) return base::Fail(Malformed());
  }
  if (!attrs.ok()) return base::Fail(Malformed());
  return ev;
}

}  // namespace flows
