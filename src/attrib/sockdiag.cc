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

// Offsets inside struct inet_diag_msg.
constexpr size_t kMsgFamily = 0;
constexpr size_t kMsgState = 1;
constexpr size_t kMsgSport = 4;  // inside the socket id, big-endian
constexpr size_t kMsgUid = 64;
constexpr size_t kMsgInode = 68;

// Replies are small (one socket, no extensions asked for); a dump datagram
// can fill a page or more.
constexpr size_t kRecvBuf = 64 * 1024;

constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Parses one SOCK_DIAG_BY_FAMILY payload; false when it is too short or an
// attribute runs past its end.
bool ParseDiagMsg(const uint8_t* p, size_t n, SockInfo& out) {
  if (n < kDiagMsg) return false;
  out = SockInfo{};
  out.family = p[kMsgFamily];
  out.state = p[kMsgState];
  out.localPort = base::Cursor(p + kMsgSport, 2).U16();
  out.uid = Load<uint32_t>(p + kMsgUid);
  out.inode = Load<uint32_t>(p + kMsgInode);
  size_t off = Align4(kDiagMsg);
  while (off + kNlAttrHdr <= n) {
    const uint16_t alen = Load<uint16_t>(p + off);
    const uint16_t atype = Load<uint16_t>(p + off + 2) & NLA_TYPE_MASK;
    if (alen < kNlAttrHdr || alen > n - off) return false;
    if (atype == INET_DIAG_CGROUP_ID) {
      if (alen < kNlAttrHdr + 8) return false;
      out.cgroupId = Load<uint64_t>(p + off + kNlAttrHdr);
      out.hasCgroup = true;
    }
    off += Align4(alen);
  }
  return true;
}

void PutAddr(std::vector<uint8_t>& b, size_t off, const std::array<uint8_t, 16>& a,
             uint8_t family) {
  std::memcpy(b.data() + off, a.data(), family == AF_INET6 ? 16 : 4);
}

}  // namespace

void EncodeRequest(const Tuple& t, uint32_t seq, bool dump, std::vector<uint8_t>& b) {
  // A dump carries a filter program: one "source port equals" test whose
  // "no" branch jumps past the end (the kernel's way to say reject).
  constexpr size_t kProg = 8;
  const size_t attr = dump ? kNlAttrHdr + kProg : 0;
  const size_t len = kNlHdr + kReqV2 + attr;
  b.assign(len, 0);
  Store<uint32_t>(b, 0, static_cast<uint32_t>(len));
  Store<uint16_t>(b, 4, SOCK_DIAG_BY_FAMILY);
  Store<uint16_t>(b, 6, static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0)));
  Store<uint32_t>(b, 8, seq);
  const size_t r = kNlHdr;
  b[r + 0] = t.family;
  b[r + 1] = t.proto;
  b[r + 2] = 0;  // no extensions: the cgroup id comes with every reply
  Store<uint32_t>(b, r + 4, ~0u);  // every state
  const size_t id = r + 8;
  const size_t sport = id, dport = id + 2, src = id + 4, dst = id + 20, cookie = id + 40;
  if (!dump) {
    // The UDP lookup reads the pair the other way round from TCP (source
    // is the peer), as the kernel has done since the request was added.
    const bool swap = t.proto == IPPROTO_UDP;
    const uint16_t lp = htons(t.localPort), rp = htons(t.remotePort);
    Store<uint16_t>(b, swap ? dport : sport, lp);
    Store<uint16_t>(b, swap ? sport : dport, rp);
    PutAddr(b, swap ? dst : src, t.localAddr, t.family);
    PutAddr(b, swap ? src : dst, t.remoteAddr, t.family);
  }
  Store<uint32_t>(b, cookie, INET_DIAG_NOCOOKIE);
  Store<uint32_t>(b, cookie + 4, INET_DIAG_NOCOOKIE);
  if (dump) {
    const size_t a = kNlHdr + kReqV2;
    Store<uint16_t>(b, a, static_cast<uint16_t>(kNlAttrHdr + kProg));
    Store<uint16_t>(b, a + 2, INET_DIAG_REQ_BYTECODE);
    const size_t op = a + kNlAttrHdr;
    b[op] = INET_DIAG_BC_S_EQ;
    b[op + 1] = kProg;                              // yes: next op (the end: accept)
    Store<uint16_t>(b, op + 2, kProg + 4);          // no: past the end (reject)
    Store<uint16_t>(b, op + 6, t.localPort);        // the port, host order, in the next op's "no"
  }
}

DecodeResult DecodeDatagram(std::span<const uint8_t> buf, uint32_t seq, SockInfo* out,
                            size_t maxSockets, size_t* count) {
  DecodeResult res;
  size_t off = 0;
  while (buf.size() - off >= kNlHdr) {
    const uint8_t* h = buf.data() + off;
    const uint32_t len = Load<uint32_t>(h);
    const uint16_t type = Load<uint16_t>(h + 4);
    const uint32_t mseq = Load<uint32_t>(h + 8);
    if (len < kNlHdr || len > buf.size() - off) return {DecodeResult::Kind::kMalformed, 0};
    const uint8_t* payload = h + kNlHdr;
    const size_t plen = len - kNlHdr;
    const size_t next = Align4(len);
    off = next > buf.size() - off ? buf.size() : off + next;
    if (mseq != seq) continue;
    if (type == NLMSG_DONE) {
      res.kind = DecodeResult::Kind::kDone;
      return res;
    }
    if (type == NLMSG_ERROR) {
      if (plen < 4) return {DecodeResult::Kind::kMalformed, 0};
      const int32_t e = Load<int32_t>(payload);
      // An error of 0 is an acknowledgement: the request is over.
      if (e == 0) return {DecodeResult::Kind::kDone, 0};
      return {DecodeResult::Kind::kError, e < 0 ? -e : e};
    }
    if (type != SOCK_DIAG_BY_FAMILY) continue;
    SockInfo si;
    if (!ParseDiagMsg(payload, plen, si)) return {DecodeResult::Kind::kMalformed, 0};
    if (*count < maxSockets) out[*count] = si;
    ++*count;
    res.kind = DecodeResult::Kind::kSockets;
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

base::Status SockDiag::Exchange(const Tuple& t, bool dump) {
  const uint32_t seq = ++seq_;
  EncodeRequest(t, seq, dump, req_);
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
      if (!deadline) deadline = now + opts_.timeout;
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
    const DecodeResult r = DecodeDatagram({buf_.data(), static_cast<size_t>(n)}, seq,
                                          found_.data(), found_.size(), &count);
    switch (r.kind) {
      case DecodeResult::Kind::kNone:
        continue;
      case DecodeResult::Kind::kSockets:
        if (!dump) {
          found_.resize(std::min(count, found_.size()));
          return {};
        }
        continue;
      case DecodeResult::Kind::kDone:
        found_.resize(std::min(count, found_.size()));
        return {};
      case DecodeResult::Kind::kError:
        if (r.err == ENOENT) {
          found_.clear();
          count = 0;
          return {};
        }
        return base::Fail(base::ErrnoError("sock_diag", r.err));
      case DecodeResult::Kind::kMalformed:
        return base::Fail("sock_diag: malformed reply");
    }
  }
}

base::Result<std::optional<SockInfo>> SockDiag::FindOnce(const Tuple& t) {
  found_.resize(16);
  if (auto st = Exchange(t, false); !st) return tl::unexpected(st.error());
  if (found_.empty()) return std::optional<SockInfo>{};
  return std::optional<SockInfo>{found_.front()};
}

static bool Valid(const Tuple& t) {
  return (t.family == AF_INET || t.family == AF_INET6) &&
         (t.proto == IPPROTO_TCP || t.proto == IPPROTO_UDP);
}

base::Result<std::optional<SockInfo>> SockDiag::Find(const Tuple& t, Direction dir) {
  if (!Valid(t)) return std::optional<SockInfo>{};
  auto r = FindOnce(t);
  if (!r) return r;
  return Judge(t, dir, *r);
}

base::Result<std::optional<SockInfo>> SockDiag::Judge(const Tuple& t, Direction dir,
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
  auto lr = FindOnce(l);
  if (!lr) return lr;
  if (lr->has_value() && (*lr)->hasCgroup && (*lr)->state == TCP_LISTEN) return lr;
  return std::optional<SockInfo>{};
}

base::Status SockDiag::FindMany(std::span<const Query> queries,
                                std::span<std::optional<SockInfo>> out) {
  const size_t n = std::min({queries.size(), out.size(), kMaxBatch});
  constexpr size_t kSlot = 2048;  // an exact reply is a few hundred bytes
  if (batchBuf_.empty()) batchBuf_.resize(kMaxBatch * kSlot);
  const uint32_t base = seq_ + 1;
  seq_ += static_cast<uint32_t>(n);
  batchReq_.clear();
  std::array<bool, kMaxBatch> waiting{};
  size_t pending = 0;
  for (size_t i = 0; i < n; i++) {
    out[i].reset();
    if (!Valid(queries[i].t)) continue;
    EncodeRequest(queries[i].t, base + static_cast<uint32_t>(i), false, req_);
    batchReq_.insert(batchReq_.end(), req_.begin(), req_.end());
    waiting[i] = true;
    pending++;
  }
  if (pending == 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_.get(), batchReq_.data(), batchReq_.size(), 0,
             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::ErrnoError("sock_diag send", errno));
  }
  std::array<sockaddr_nl, kMaxBatch> from;
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (pending > 0) {
    const size_t slots = std::min(pending, kMaxBatch);
    for (size_t k = 0; k < slots; k++) {
      iov[k] = {batchBuf_.data() + k * kSlot, kSlot};
      msgs[k] = {};
      from[k] = {};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT,
                             nullptr);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) break;  // what did not come is a miss
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + opts_.timeout;
      const auto left = *deadline - now;
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p{fd_.get(), POLLIN, 0};
      (void)ppoll(&p, 1, &ts, nullptr);
      continue;
    }
    for (int k = 0; k < got; k++) {
      const size_t len = msgs[k].msg_len;
      if (from[k].nl_pid != 0 || len < kNlHdr) continue;
      const uint8_t* d = batchBuf_.data() + static_cast<size_t>(k) * kSlot;
      // One reply per datagram: its first header says which request it is.
      const uint32_t seq = Load<uint32_t>(d + 8);
      const size_t i = seq - base;
      if (i >= n || !waiting[i]) continue;
      if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) {  // cannot be trusted: a miss
        waiting[i] = false;
        pending--;
        continue;
      }
      SockInfo si;
      size_t count = 0;
      const DecodeResult r = DecodeDatagram({d, len}, seq, &si, 1, &count);
      if (r.kind == DecodeResult::Kind::kNone) continue;
      waiting[i] = false;
      pending--;
      if (r.kind == DecodeResult::Kind::kSockets) out[i] = si;
    }
  }
  // Judging may ask again (inbound listener fallback): done after the whole
  // batch is in, so that no reply of it is read by that exchange.
  for (size_t i = 0; i < n; i++) {
    if (!out[i]) continue;
    auto j = Judge(queries[i].t, queries[i].dir, out[i]);
    out[i] = j ? *j : std::nullopt;
  }
  return {};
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
  if (auto st = Exchange(t, true); !st) return tl::unexpected(st.error());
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
