#include "attrib/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/cursor.h"

namespace attrib {
namespace {

// Wire sizes of the kernel structures, written out so that decoding never
// depends on casting onto the buffer.
constexpr size_t kNlHdr = 16;
constexpr size_t kNlAttrHdr = 4;
constexpr size_t kReqV2 = 56;    // struct inet_diag_req_v2
constexpr size_t kDiagMsg = 72;  // struct inet_diag_msg
static_assert(sizeof(inet_diag_req_v2) == kReqV2);
static_assert(sizeof(inet_diag_msg) == kDiagMsg);
static_assert(sizeof(nlmsghdr) == kNlHdr);

// Where the owner's fields sit in struct inet_diag_msg: after the family,
// state, timer and retransmit bytes comes the socket id, whose first field is
// the source port (big-endian); the uid and inode close the fixed part.
constexpr size_t kMsgSport = 4;
constexpr size_t kMsgUid = 64;
static_assert(offsetof(inet_diag_msg, id) == kMsgSport);
static_assert(offsetof(inet_diag_msg, idiag_uid) == kMsgUid);
static_assert(offsetof(inet_diag_msg, idiag_inode) == kMsgUid + 4);

// Replies are small (one socket, no extensions asked for); a dump datagram
// can fill a page or more.
constexpr size_t kRecvBuf = 64 * 1024;

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

template <typename T>
void store(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Parses one SOCK_DIAG_BY_FAMILY payload; false when it is too short or an
// attribute runs past its end.
bool parseDiagMsg(base::Cursor p, SockInfo& out) {
  base::Cursor m = p.Sub(kDiagMsg);
  if (!m.ok()) return false;
  out = SockInfo{};
  out.family = m.U8();
  out.state = m.U8();
  m.Skip(kMsgSport - 2);  // timer, retransmits
  out.localPort = m.U16();
  m.Skip(kMsgUid - kMsgSport - 2);  // the rest of the socket id, expiry, queues
  out.uid = m.HostU32();
  out.inode = m.HostU32();
  p.SkipUpTo(align4(kDiagMsg) - kDiagMsg);
  while (p.Remaining() >= kNlAttrHdr) {
    const size_t left = p.Remaining();
    const uint16_t alen = p.HostU16();
    const uint16_t atype = p.HostU16() & NLA_TYPE_MASK;
    if (alen < kNlAttrHdr || alen > left) return false;
    base::Cursor value = p.Sub(alen - kNlAttrHdr);
    if (atype == INET_DIAG_CGROUP_ID) {
      if (value.Remaining() < 8) return false;
      out.cgroupId = value.HostU64();
      out.hasCgroup = true;
    }
    p.SkipUpTo(align4(alen) - alen);
  }
  return true;
}

void putAddr(std::vector<uint8_t>& b, size_t off, const std::array<uint8_t, 16>& a,
             uint8_t family) {
  std::memcpy(b.data() + off, a.data(), family == AF_INET6 ? 16 : 4);
}

}  // namespace

void encodeRequest(const Tuple& t, uint32_t seq, bool dump, std::vector<uint8_t>& b) {
  // A dump carries a filter program: one "source port equals" test whose
  // "no" branch jumps past the end (the kernel's way to say reject).
  constexpr size_t kProg = 8;
  const size_t attr = dump ? kNlAttrHdr + kProg : 0;
  const size_t len = kNlHdr + kReqV2 + attr;
  b.assign(len, 0);
  store<uint32_t>(b, 0, static_cast<uint32_t>(len));
  store<uint16_t>(b, 4, SOCK_DIAG_BY_FAMILY);
  store<uint16_t>(b, 6, static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0)));
  store<uint32_t>(b, 8, seq);
  const size_t r = kNlHdr;
  b[r + 0] = t.family;
  b[r + 1] = t.proto;
  b[r + 2] = 0;  // no extensions: the cgroup id comes with every reply
  store<uint32_t>(b, r + 4, ~0u);  // every state
  const size_t id = r + 8;
  const size_t sport = id, dport = id + 2, src = id + 4, dst = id + 20, cookie = id + 40;
  if (!dump) {
    // The UDP lookup reads the pair the other way round from TCP (source
    // is the peer), as the kernel has done since the request was added.
    const bool swap = t.proto == IPPROTO_UDP;
    const uint16_t lp = htons(t.localPort), rp = htons(t.remotePort);
    store<uint16_t>(b, swap ? dport : sport, lp);
    store<uint16_t>(b, swap ? sport : dport, rp);
    putAddr(b, swap ? dst : src, t.localAddr, t.family);
    putAddr(b, swap ? src : dst, t.remoteAddr, t.family);
  }
  store<uint32_t>(b, cookie, INET_DIAG_NOCOOKIE);
  store<uint32_t>(b, cookie + 4, INET_DIAG_NOCOOKIE);
  if (dump) {
    const size_t a = kNlHdr + kReqV2;
    store<uint16_t>(b, a, static_cast<uint16_t>(kNlAttrHdr + kProg));
    store<uint16_t>(b, a + 2, INET_DIAG_REQ_BYTECODE);
    const size_t op = a + kNlAttrHdr;
    b[op] = INET_DIAG_BC_S_EQ;
    b[op + 1] = kProg;                              // yes: next op (the end: accept)
    store<uint16_t>(b, op + 2, kProg + 4);          // no: past the end (reject)
    store<uint16_t>(b, op + 6, t.localPort);        // the port, host order, in the next op's "no"
  }
}

namespace {

[[gnu::cold]] tl::unexpected<base::Error> malformed() {
  return tl::unexpected(base::Refusal("sock_diag: malformed reply", Refusal::kMalformed));
}

}  // namespace

base::Result<Outcome> decodeDatagram(std::span<const uint8_t> buf, uint32_t seq, SockInfo* out,
                                     size_t maxSockets, size_t* count) {
  Outcome res = Outcome::kNone;
  base::Cursor c(buf);
  while (c.Remaining() >= kNlHdr) {
    const size_t left = c.Remaining();
    base::Cursor h = c;  // the message from its header on
    const uint32_t len = h.HostU32();
    const uint16_t type = h.HostU16();
    h.Skip(2);  // flags
    const uint32_t mseq = h.HostU32();
    h.Skip(4);  // sender port id
    if (len < kNlHdr || len > left) return malformed();
    base::Cursor payload = h.Sub(len - kNlHdr);
    c.SkipUpTo(align4(len));
    if (mseq != seq) continue;
    if (type == NLMSG_DONE) return Outcome::kDone;
    if (type == NLMSG_ERROR) {
      if (payload.Remaining() < 4) return malformed();
      const auto e = static_cast<int32_t>(payload.HostU32());
      // An error of 0 is an acknowledgement: the request is over.
      if (e == 0) return Outcome::kDone;
      const int err = e < 0 ? -e : e;
      if (err == ENOENT) return Outcome::kNoSocket;
      return tl::unexpected(base::ErrnoError("sock_diag", err));
    }
    if (type != SOCK_DIAG_BY_FAMILY) continue;
    SockInfo si;
    if (!parseDiagMsg(payload, si)) return malformed();
    if (*count < maxSockets) out[*count] = si;
    ++*count;
    res = Outcome::kSockets;
  }
  return res;
}

base::Result<SockDiag> SockDiag::Open(Options opts) {
  base::UniqueFd fd(
      socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!fd) return base::Fail(base::ErrnoError("socket NETLINK_SOCK_DIAG", errno));
  SockDiag d(std::move(fd), opts);
  d.buf_.resize(kRecvBuf);
  d.req_.reserve(kNlHdr + kReqV2 + kNlAttrHdr + 8);
  d.found_.resize(16);
  return d;
}

base::Status SockDiag::exchange(const Tuple& t, bool dump) {
  const uint32_t seq = ++seq_;
  encodeRequest(t, seq, dump, req_);
  const std::vector<uint8_t>& req = req_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return base::Fail(base::ErrnoError("sock_diag send", errno));
  }
  // The clock is read only when the reply is not there at once (the
  // common case for an exact lookup, answered inside sendto).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  size_t& count = foundCount_;
  count = 0;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf_.data(), buf_.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd_.get(), &mh, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) return base::Fail(base::ErrnoError("sock_diag receive", err));
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + opts_.Timeout;
      const auto left = *deadline - now;
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return base::Fail("sock_diag receive: timed out");
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p{fd_.get(), POLLIN, 0};
      (void)ppoll(&p, 1, &ts, nullptr);
      continue;
    }
    // Only the kernel may answer; a truncated datagram cannot be trusted.
    if (from.nl_pid != 0) continue;
    if (mh.msg_flags & MSG_TRUNC) return base::Fail("sock_diag receive: reply truncated");
    const base::Result<Outcome> r = decodeDatagram({buf_.data(), static_cast<size_t>(n)}, seq,
                                                   found_.data(), found_.size(), &count);
    if (!r) return base::Fail(r.error());
    switch (*r) {
      case Outcome::kNone:
        continue;
      case Outcome::kSockets:
        if (!dump) {
          found_.resize(std::min(count, found_.size()));
          return {};
        }
        continue;
      case Outcome::kDone:
        found_.resize(std::min(count, found_.size()));
        return {};
      case Outcome::kNoSocket:
        found_.clear();
        count = 0;
        return {};
    }
  }
}

base::Result<std::optional<SockInfo>> SockDiag::findOnce(const Tuple& t) {
  found_.resize(16);
  if (auto st = exchange(t, false); !st) return tl::unexpected(st.error());
  if (found_.empty()) return std::optional<SockInfo>{};
  return std::optional<SockInfo>{found_.front()};
}

static bool valid(const Tuple& t) {
  return (t.family == AF_INET || t.family == AF_INET6) &&
         (t.proto == IPPROTO_TCP || t.proto == IPPROTO_UDP);
}

base::Result<std::optional<SockInfo>> SockDiag::Find(const Tuple& t, Direction dir) {
  if (!valid(t)) return std::optional<SockInfo>{};
  auto r = findOnce(t);
  if (!r) return r;
  return judge(t, dir, *r);
}

base::Result<std::optional<SockInfo>> SockDiag::judge(const Tuple& t, Direction dir,
                                                      std::optional<SockInfo> r) {
  if (r && r->hasCgroup) {
    // The kernel's TCP lookup falls back to a listener by itself; a listener
    // owns an inbound connection, never an outbound one.
    if (t.proto == IPPROTO_TCP && r->state == TCP_LISTEN && dir == Direction::kOutbound) {
      return std::optional<SockInfo>{};
    }
    return r;
  }
  if (t.proto != IPPROTO_TCP || dir != Direction::kInbound || !r) {
    return std::optional<SockInfo>{};
  }
  // A connection still in the handshake queue, or already in TIME_WAIT,
  // answers with a record that has no owner: ask for the listener instead.
  Tuple l = t;
  l.remoteAddr = {};
  l.remotePort = 0;
  auto lr = findOnce(l);
  if (!lr) return lr;
  if (lr->has_value() && (*lr)->hasCgroup && (*lr)->state == TCP_LISTEN) return lr;
  return std::optional<SockInfo>{};
}

base::Result<std::optional<SockInfo>> SockDiag::FindLocalPort(uint8_t family, uint8_t proto,
                                                              uint16_t port) {
  if ((family != AF_INET && family != AF_INET6) ||
      (proto != IPPROTO_TCP && proto != IPPROTO_UDP)) {
    return std::optional<SockInfo>{};
  }
  Tuple t;
  t.family = family;
  t.proto = proto;
  t.localPort = port;
  found_.resize(16);
  if (auto st = exchange(t, true); !st) return tl::unexpected(st.error());
  // More sharers than the buffer holds: their owners cannot all be compared.
  if (foundCount_ > found_.size()) return std::optional<SockInfo>{};
  std::optional<SockInfo> one;
  for (const SockInfo& s : found_) {
    if (!s.hasCgroup || s.localPort != port) continue;
    if (one && (one->uid != s.uid || one->cgroupId != s.cgroupId)) return std::optional<SockInfo>{};
    if (!one) one = s;
  }
  return one;
}

}  // namespace attrib
