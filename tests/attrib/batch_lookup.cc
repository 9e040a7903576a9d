#include "attrib/batch_lookup.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace attrib::testing {
namespace {

constexpr size_t kSlot = 2048;  // an exact reply is a few hundred bytes
constexpr size_t kNlHdr = 16;

bool Valid(const Tuple& t) {
  return (t.family == AF_INET || t.family == AF_INET6) &&
         (t.proto == IPPROTO_TCP || t.proto == IPPROTO_UDP);
}

}  // namespace

base::Result<BatchLookup> BatchLookup::Open(SockDiag::Options diag,
                                            CgroupResolver::Options cgroup) {
  auto d = SockDiag::Open(diag);
  if (!d) return tl::unexpected(d.error());
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  const int err = fd < 0 ? errno : 0;
  if (fd < 0) return base::Fail(base::ErrnoError("socket NETLINK_SOCK_DIAG", err));
  if (cgroup.Root.empty()) {
    if (auto mp = findCgroup2Mount()) cgroup.Root = *mp;
  }
  return BatchLookup(base::UniqueFd(fd), std::move(*d), diag, std::move(cgroup));
}

BatchLookup::BatchLookup(base::UniqueFd fd, SockDiag diag, SockDiag::Options opts,
                         CgroupResolver::Options cgroup)
    : fd_(std::move(fd)),
      diag_(std::move(diag)),
      opts_(opts),
      cgroupRoot_(cgroup.Root),
      cgroups_(std::move(cgroup)),
      batchBuf_(kMaxBatch * kSlot) {}

base::Status BatchLookup::FindMany(std::span<const Query> queries,
                                   std::span<std::optional<SockInfo>> out) {
  const size_t n = std::min({queries.size(), out.size(), kMaxBatch});
  const uint32_t base = seq_ + 1;
  seq_ += static_cast<uint32_t>(n);
  batchReq_.clear();
  std::array<bool, kMaxBatch> waiting{};
  size_t pending = 0;
  for (size_t i = 0; i < n; i++) {
    out[i].reset();
    if (!Valid(queries[i].t)) continue;
    encodeRequest(queries[i].t, base + static_cast<uint32_t>(i), false, req_);
    batchReq_.insert(batchReq_.end(), req_.begin(), req_.end());
    waiting[i] = true;
    pending++;
  }
  if (pending == 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(fd_.get(), batchReq_.data(), batchReq_.size(), 0,
                              reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  const int sendErr = sent < 0 ? errno : 0;
  if (sent < 0) return base::Fail(base::ErrnoError("sock_diag send", sendErr));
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
    const int err = got < 0 ? errno : 0;
    if (got < 0) {
      if (err == EINTR) continue;
      if (err != EAGAIN) break;  // what did not come is a miss
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + opts_.Timeout;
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
      uint32_t seq;
      std::memcpy(&seq, d + 8, sizeof seq);
      const size_t i = seq - base;
      if (i >= n || !waiting[i]) continue;
      if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) {  // cannot be trusted: a miss
        waiting[i] = false;
        pending--;
        continue;
      }
      SockInfo si;
      size_t count = 0;
      const base::Result<Outcome> r = decodeDatagram({d, len}, seq, &si, 1, &count);
      if (r && *r == Outcome::kNone) continue;
      waiting[i] = false;
      pending--;
      if (r && *r == Outcome::kSockets) out[i] = si;
    }
  }
  // Judging may ask again (inbound listener fallback): done after the whole
  // batch is in, so that no reply of it is read by that exchange.
  for (size_t i = 0; i < n; i++) {
    if (out[i]) out[i] = judge(queries[i].t, queries[i].dir, out[i]);
  }
  return {};
}

std::optional<SockInfo> BatchLookup::judge(const Tuple& t, Direction dir,
                                           std::optional<SockInfo> r) {
  if (r && r->hasCgroup) {
    if (t.proto == IPPROTO_TCP && r->state == TCP_LISTEN && dir == Direction::kOutbound) {
      return std::nullopt;
    }
    return r;
  }
  if (t.proto != IPPROTO_TCP || dir != Direction::kInbound || !r) return std::nullopt;
  // In the handshake queue or in TIME_WAIT: the listener owns it.
  Tuple l = t;
  l.remoteAddr = {};
  l.remotePort = 0;
  auto lr = diag_.Find(l, Direction::kInbound);
  if (lr && lr->has_value() && (*lr)->hasCgroup && (*lr)->state == TCP_LISTEN) return *lr;
  return std::nullopt;
}

std::optional<Owner> BatchLookup::name(const base::Result<std::optional<SockInfo>>& r) {
  counters_.lookups++;
  if (!r) {
    counters_.errors++;
    return std::nullopt;
  }
  if (!r->has_value()) {
    counters_.misses++;
    return std::nullopt;
  }
  counters_.hits++;
  const SockInfo& s = **r;
  Owner o;
  o.uid = s.uid;
  o.cgroupId = s.cgroupId;
  if (const CgroupResolver::Entry* e = cgroupRoot_.empty() ? nullptr : cgroups_.Resolve(s.cgroupId)) {
    o.unit = e->unit;
  } else {
    counters_.unresolved++;
  }
  return o;
}

void BatchLookup::LookupMany(std::span<const Query> queries, std::span<std::optional<Owner>> out) {
  const size_t n = std::min({queries.size(), out.size(), kMaxBatch});
  std::array<std::optional<SockInfo>, kMaxBatch> found;
  const base::Status st = FindMany(queries.first(n), std::span(found).first(n));
  for (size_t i = 0; i < n; i++) {
    out[i] = st ? name(found[i]) : name(tl::unexpected(st.error()));
  }
}

}  // namespace attrib::testing
