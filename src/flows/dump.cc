#include "flows/dump.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/cursor.h"

namespace flows {
namespace {

// The kernel fills a dump datagram up to the reader's last receive size,
// capped at 32 KiB; twice that leaves MSG_TRUNC out of the picture.
constexpr size_t kDumpBuffer = 64 * 1024;
// A kernel that stops answering half-way must not hold the dump thread for
// ever: a dump of a million entries takes a few seconds, not this.
constexpr int kReplyTimeoutSec = 30;

constexpr size_t kNlHdrLen = sizeof(nlmsghdr);

base::Error DumpError(const base::Error& cause) {
  return base::Wrap("flows: dump conntrack table", cause);
}

}  // namespace

size_t BuildDumpRequest(uint8_t* buf, size_t n, uint32_t seq) {
  const size_t len = NLMSG_LENGTH(sizeof(nfgenmsg));
  if (n < len) return 0;
  std::memset(buf, 0, len);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(len);
  h.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = 0;
  std::memcpy(buf, &h, sizeof h);
  nfgenmsg g{};
  g.nfgen_family = AF_UNSPEC;  // every family
  g.version = NFNETLINK_V0;
  g.res_id = 0;
  std::memcpy(buf + NLMSG_HDRLEN, &g, sizeof g);
  return len;
}

base::Result<bool> DecodeDumpDatagram(const uint8_t* p, size_t n, uint32_t seq, DumpCounts* counts,
                                      const std::function<void(const CtFlow&)>& onEntry) {
  while (n > 0) {
    base::Result<size_t> len = frameLength(p, n);
    if (!len) return base::Fail(len.error());
    base::Cursor h(p, kNlHdrLen);
    h.Skip(4);
    const uint16_t type = h.HostU16();
    h.Skip(2);
    const uint32_t msgSeq = h.HostU32();
    if (msgSeq == seq) {
      if (type == NLMSG_DONE) {
        // The end carries the dump's own result: below zero, the kernel
        // stopped before the end of the table.
        base::Cursor body(p + kNlHdrLen, *len - kNlHdrLen);
        const int32_t err = static_cast<int32_t>(body.HostU32());
        if (body.ok() && err < 0) {
          return base::Fail(base::Error("flows: netlink error: " + base::ErrnoText(-err), -err));
        }
        return true;
      }
      base::Result<CtEvent> ev = decodeMessage(p, *len);
      if (!ev) {
        // A refusal of the request itself ends the dump; anything else is
        // one record lost.
        if (type == NLMSG_ERROR) return base::Fail(ev.error());
        counts->errors++;
      } else if (ev->hasFlow && ev->kind != CtEventKind::kDestroy) {
        counts->entries++;
        onEntry(ev->flow);
      } else {
        counts->errors++;
      }
    }
    const size_t step = (*len + 3u) & ~size_t{3};
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return false;
}

void Dumper::MnlClose::operator()(mnl_socket* s) const { (void)mnl_socket_close(s); }

Dumper::~Dumper() = default;

base::Result<std::unique_ptr<Dumper>> Dumper::Open() {
  std::unique_ptr<Dumper> d(new Dumper());
  d->conn_.reset(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  auto dial = [](const base::Error& cause) {
    return base::Error("flows: dial conntrack netlink: " + cause.msg, cause.code);
  };
  if (!d->conn_) return base::Fail(dial(base::ErrnoError("socket", errno)));
  if (mnl_socket_bind(d->conn_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Fail(dial(base::ErrnoError("bind", errno)));
  }
  const timeval tv{kReplyTimeoutSec, 0};
  (void)setsockopt(mnl_socket_get_fd(d->conn_.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  d->buf_.reset(new uint8_t[kDumpBuffer]);
  return d;
}

base::Result<DumpCounts> Dumper::Dump(const std::function<void(const CtFlow&)>& onEntry) {
  const uint32_t seq = ++seq_;
  uint8_t req[64];
  const size_t reqLen = BuildDumpRequest(req, sizeof req, seq);
  const int fd = mnl_socket_get_fd(conn_.get());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req, reqLen, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(DumpError(base::ErrnoError("send", errno)));
  }
  DumpCounts counts;
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got =
        recvfrom(fd, buf_.get(), kDumpBuffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        return base::Fail(DumpError(base::Error("no answer from the kernel", ETIMEDOUT)));
      }
      return base::Fail(DumpError(base::ErrnoError("receive", e)));
    }
    // Only the kernel answers for conntrack; anything else sent to this
    // port is not part of the dump.
    if (fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    base::Result<bool> done =
        DecodeDumpDatagram(buf_.get(), static_cast<size_t>(got), seq, &counts, onEntry);
    if (!done) return base::Fail(DumpError(done.error()));
    if (*done) return counts;
  }
}

}  // namespace flows
