#include "flows/ctnetlink.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>

namespace flows {
namespace {

constexpr size_t kNlHdrLen = sizeof(nlmsghdr);  // 16
constexpr size_t kNfGenLen = sizeof(nfgenmsg);  // 4
constexpr size_t kAttrHdrLen = 4;

base::Error Malformed() { return base::Error("flows: malformed conntrack message"); }

uint16_t LoadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t LoadHost32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t LoadBE64(const uint8_t* p) { return uint64_t{LoadBE32(p)} << 32 | LoadBE32(p + 4); }

// One attribute: its type (flags stripped) and its payload.
struct Attr {
  uint16_t type;
  const uint8_t* data;
  size_t len;
};

// Bounds-checked walk over a run of netlink attributes. Every header is
// checked against what is left of the container before its payload is
// handed out; a bad length makes the whole run invalid (ok() false).
class AttrCursor {
 public:
  AttrCursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  bool Next(Attr* a) {
    if (!ok_ || n_ == 0) return false;
    if (n_ < kAttrHdrLen) return Fail();
    const size_t len = LoadHost16(p_);
    if (len < kAttrHdrLen || len > n_) return Fail();
    a->type = LoadHost16(p_ + 2) & NLA_TYPE_MASK;
    a->data = p_ + kAttrHdrLen;
    a->len = len - kAttrHdrLen;
    size_t step = NLA_ALIGN(len);
    if (step > n_) step = n_;
    p_ += step;
    n_ -= step;
    return true;
  }

  bool ok() const { return ok_; }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }

  const uint8_t* p_;
  size_t n_;
  bool ok_ = true;
};

// Fixed-size payloads must have exactly their size: the kernel never pads
// inside the declared length, so anything else is not a message we know.
bool DecodeIP(const Attr& a, net::IPAddr* dst) {
  switch (a.type) {
    case CTA_IP_V4_SRC:
    case CTA_IP_V4_DST:
      if (a.len != 4) return false;
      *dst = net::IPAddr::FromV4Bytes(a.data);
      return true;
    case CTA_IP_V6_SRC:
    case CTA_IP_V6_DST:
      if (a.len != 16) return false;
      *dst = net::IPAddr::FromV6Bytes(a.data);
      return true;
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
  if (a.len != 1) return false;
  *v = a.data[0];
  return true;
}

bool BE16(const Attr& a, uint16_t* v) {
  if (a.len != 2) return false;
  *v = LoadBE16(a.data);
  return true;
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
  f->hasIcmp = icmpType && icmpCode;
  f->hasIcmpv6 = icmp6Type && icmp6Code;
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
      if (a.len != 8) return false;
      *bytes = LoadBE64(a.data);
    } else if (a.type == CTA_COUNTERS32_BYTES) {
      if (a.len != 4) return false;
      *bytes = LoadBE32(a.data);
    }
  }
  return c.ok();
}

}  // namespace

base::Result<size_t> frameLength(const uint8_t* p, size_t n) {
  if (n < kNlHdrLen) return base::Fail("flows: truncated netlink message");
  const size_t len = LoadHost32(p);
  if (len < kNlHdrLen || len > n) return base::Fail("flows: truncated netlink message");
  return len;
}

base::Result<CtEvent> decodeMessage(const uint8_t* msg, size_t len) {
  if (len < kNlHdrLen) return base::Fail("flows: truncated netlink message");
  const uint16_t type = LoadHost16(msg + 4);
  const uint16_t flags = LoadHost16(msg + 6);

  if (type == NLMSG_ERROR) {
    // The kernel reports failures to deliver (and acks) this way.
    if (len < kNlHdrLen + 4) return base::Fail("flows: truncated netlink message");
    const int32_t err = static_cast<int32_t>(LoadHost32(msg + kNlHdrLen));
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
  if (len < kNlHdrLen + kNfGenLen) return base::Fail("flows: truncated netlink message");
  if (!ev.hasFlow) return ev;

  AttrCursor c(msg + kNlHdrLen + kNfGenLen, len - kNlHdrLen - kNfGenLen);
  Attr a;
  while (c.Next(&a)) {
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
      default:
        break;
    }
    if (!good) return base::Fail(Malformed());
  }
  if (!c.ok()) return base::Fail(Malformed());
  return ev;
}

}  // namespace flows
