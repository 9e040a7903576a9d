#include "flows/conntrack.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace flows {
namespace {

// Conntrack event messages are a few hundred bytes and the kernel never
// builds a multicast datagram larger than a page or two; a generous buffer
// per datagram keeps MSG_TRUNC out of the picture.
constexpr size_t kRecvBuffer = 16 * 1024;
// Datagrams taken per receive call.
constexpr size_t kRecvSlots = 64;
// Events handed to the queue at once, at most.
constexpr size_t kBatchEvents = 1024;

base::Error DialError(const base::Error& cause) {
  return base::Error("flows: dial conntrack netlink: " + cause.msg +
                     " (need CAP_NET_ADMIN, and nf_conntrack must be loaded)");
}

tl::unexpected<base::Error> AlreadyListening() {
  return base::Fail("flows: listen on conntrack groups: already listening");
}

}  // namespace

void Watcher::MnlClose::operator()(mnl_socket* s) const { (void)mnl_socket_close(s); }

Watcher::Watcher(const Options& opts) : opts_(opts), stop_(opts.CloseDrainLimit) {}

Watcher::~Watcher() { Close(); }

base::Result<std::unique_ptr<Watcher>> Watcher::Open(int readBuffer) {
  return Open(readBuffer, Options{});
}

base::Result<std::unique_ptr<Watcher>> Watcher::Open(int readBuffer, const Options& opts) {
  std::unique_ptr<Watcher> w(new Watcher(opts));
  w->conn_.reset(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!w->conn_) return base::Fail(DialError(base::ErrnoError("socket", errno)));
  if (mnl_socket_bind(w->conn_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Fail(DialError(base::ErrnoError("bind", errno)));
  }
  const int fd = mnl_socket_get_fd(w->conn_.get());

  if (readBuffer > 0) {
    // The forced form ignores net.core.rmem_max but needs CAP_NET_ADMIN;
    // without it the plain form still gets as much as the cap allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &readBuffer, sizeof readBuffer) < 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &readBuffer, sizeof readBuffer);
    }
  }

  w->stopFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->stopFd_) return base::Fail(base::ErrnoError("flows: create stop event", errno));

  if (base::Status st = w->refreshLocal(); !st) return base::Fail(st.error());
  return w;
}

base::Status Watcher::join(const RunOptions& opts) {
  unsigned groups[2];
  size_t ngroups = 0;
  if (opts.NewEvents) groups[ngroups++] = NFNLGRP_CONNTRACK_NEW;
  if (opts.DestroyEvents) groups[ngroups++] = NFNLGRP_CONNTRACK_DESTROY;
  if (ngroups == 0) return base::Fail("flows: no conntrack groups selected");
  std::lock_guard<std::mutex> l(joinMu_);
  if (left_) return {};
  if (!conn_) return base::Fail("flows: listen on conntrack groups: no netlink connection");
  for (size_t i = 0; i < ngroups; i++) {
    unsigned g = groups[i];
    if ((joined_ & (1u << g)) != 0) continue;
    if (mnl_socket_setsockopt(conn_.get(), NETLINK_ADD_MEMBERSHIP, &g, sizeof g) < 0) {
      const int err = errno;
      return base::Fail(base::Wrap("flows: listen on conntrack groups",
                                   base::ErrnoError("join group " + std::to_string(g), err)));
    }
    joined_ |= 1u << g;
  }
  return {};
}

base::Status Watcher::Subscribe(const RunOptions& opts) {
  if (stop_.phase() == base::SourceStop::Phase::kRunning) return AlreadyListening();
  return join(opts);
}

base::Status Watcher::Run(const RunOptions& opts, Handler onFlow) {
  if (!opts.NewEvents && !opts.DestroyEvents) {
    return base::Fail("flows: no conntrack groups selected");
  }
  if (stop_.phase() == base::SourceStop::Phase::kRunning) return AlreadyListening();
  base::Status joined;
  // Closed before it ever ran (joined stays empty): nothing to wait for.
  if (!stop_.Start(2, [&] {
        joined = join(opts);
        if (!joined) return false;
        events_ = std::make_unique<BoundedQueue<CtEvent>>(opts_.QueueSize);
        reader_ = base::StartWorker([this] { readLoop(); });
        refresher_ = base::StartWorker([this] { refreshLoop(); });
        return true;
      })) {
    return joined;
  }
  const base::SourceStop::HandlerThread handlerThread(stop_);

  // The receive loop. The handler runs here, one flow at a time, in the
  // order the kernel reported the events; each wake takes every queued event.
  // It ends once the reader has queued its last event and all of them were
  // delivered, or at once when the queue is abandoned.
  std::vector<CtEvent> batch;
  batch.reserve(events_->Capacity());
  while (events_->PopAll(&batch)) {
    for (size_t i = 0; i < batch.size(); i++) {
      if (stop_.phase() == base::SourceStop::Phase::kAbandoned) {
        countLost(batch.size() - i);
        break;
      }
      std::optional<Flow> f = convert(batch[i]);
      if (f) onFlow(*f);
    }
  }
  stop_.TaskDrained();
  return {};
}

void Watcher::leaveGroups() {
  std::lock_guard<std::mutex> l(joinMu_);
  left_ = true;
  if (!conn_) return;
  // Binding again with no groups leaves every group joined so far. Unlike
  // NETLINK_DROP_MEMBERSHIP this needs no capability (the agent has dropped
  // its own by the time it stops), and the kernel waits for the broadcasts
  // in progress before it returns, so no event can reach the socket after.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = mnl_socket_get_portid(conn_.get());
  addr.nl_groups = 0;
  if (bind(mnl_socket_get_fd(conn_.get()), reinterpret_cast<const sockaddr*>(&addr),
           sizeof addr) == 0) {
    return;
  }
  // An older rule for this call: the explicit form, which does need the
  // capability. Should both fail, the bounded drain still ends.
  for (unsigned g : {unsigned{NFNLGRP_CONNTRACK_NEW}, unsigned{NFNLGRP_CONNTRACK_DESTROY}}) {
    (void)mnl_socket_setsockopt(conn_.get(), NETLINK_DROP_MEMBERSHIP, &g, sizeof g);
  }
}

void Watcher::Close() {
  if (!stop_.BeginClose()) return;
  const bool fromHandler = stop_.OnHandlerThread();
  const bool running = stop_.WasRunning();
  // No new input from here on. The reader learns of the stop only after
  // this, so that its last drain of the socket cannot end before the last
  // event arrived.
  leaveGroups();
  stop_.Drain();
  if (fromHandler) {
    // The handler cannot take more while it waits for itself: what is queued
    // is lost, and Run returns once the handler does.
    stop_.Abandon();
    countLost(events_->Close());
  }
  if (stopFd_) {
    // A blocked recv on a netlink socket is not woken by close or shutdown;
    // the reader polls this descriptor beside the socket instead.
    const uint64_t one = 1;
    (void)!write(stopFd_.get(), &one, sizeof one);
  }
  if (running && !fromHandler && !stop_.WaitDrained()) {
    // The handler is stuck or too slow: give up on the rest, which also
    // frees a reader waiting for room in the queue.
    stop_.Abandon();
    countLost(events_->Close());
  }

  // The socket is released only after the reader is gone, so its descriptor
  // cannot be reused under a thread still polling it.
  if (reader_.joinable()) reader_.join();
  conn_.reset();
  if (refresher_.joinable()) refresher_.join();
  stop_.Finish();
}

ReceivedCounts Watcher::Received() const {
  return ReceivedCounts{gotNew_.load(), gotDestroy_.load(), gotOther_.load()};
}

void Watcher::countError(int code) {
  errs_.fetch_add(1, std::memory_order_relaxed);
  if (code == ENOBUFS) enobufs_.fetch_add(1, std::memory_order_relaxed);
}

void Watcher::countLost(size_t n) {
  if (n == 0) return;
  errs_.fetch_add(n, std::memory_order_relaxed);
  enobufs_.fetch_add(n, std::memory_order_relaxed);
}

void Watcher::readLoop() {
  const int fd = mnl_socket_get_fd(conn_.get());
  // One receive buffer per datagram of a batch; pages are touched only as
  // datagrams land in them (left uninitialised for that: an idle watcher
  // keeps the whole megabyte out of memory).
  const std::unique_ptr<uint8_t[]> bufs(new uint8_t[kRecvSlots * kRecvBuffer]);
  sockaddr_nl from[kRecvSlots];
  iovec iov[kRecvSlots];
  mmsghdr msgs[kRecvSlots];
  for (size_t i = 0; i < kRecvSlots; i++) {
    iov[i] = iovec{bufs.get() + i * kRecvBuffer, kRecvBuffer};
  }
  // Events decoded but not yet queued; flushed before it would grow.
  std::vector<CtEvent> batch;
  batch.reserve(kBatchEvents);
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  pollfd stopOnly = {stopFd_.get(), POLLIN, 0};

  // Queues the decoded events; those an abandoned queue refused are lost.
  auto flush = [&] {
    if (batch.empty()) return;
    const size_t queued = events_->PushAll(batch.data(), batch.size());
    countLost(batch.size() - queued);
    batch.clear();
  };
  // When the datagrams of the current receive call were taken, and how many
  // messages have arrived so far.
  std::chrono::system_clock::time_point receivedAt;
  uint64_t seq = 0;
  // Time spent in the early handler since the window began.
  std::chrono::steady_clock::duration earlySpent{};
  auto onEvent = [&](const CtEvent& ev) {
    if (batch.size() == batch.capacity()) flush();
    batch.push_back(ev);
    CtEvent& e = batch.back();
    e.received = receivedAt;
    e.seq = ++seq;
    if (early_ && e.kind == CtEventKind::kNew && earlySpent < kEarlyBudget) {
      if (std::optional<Flow> f = toFlow(e)) {
        const auto t0 = std::chrono::steady_clock::now();
        early_(*f);
        earlySpent += std::chrono::steady_clock::now() - t0;
      }
    }
  };
  auto onError = [this](const base::Error& e) { countError(e.code); };
  const int windowMs = static_cast<int>(opts_.BatchWindow.count());

  // Takes everything the socket holds, many datagrams per call, as one run
  // of events (more only past kBatchEvents). `more` says whether to go on
  // after a full call: the socket may be refilling as fast as it is read.
  auto readAll = [&](const auto& more) {
    while (more()) {
      for (size_t i = 0; i < kRecvSlots; i++) {
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(fd, msgs, kRecvSlots, MSG_DONTWAIT, nullptr);
      // Events are stamped as they reach the agent, before any hand-off: a
      // datagram waits for the next call by a gathering window at most.
      receivedAt = std::chrono::system_clock::now();
      if (got < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        if (e == EINTR) continue;
        countError(e);
        // ENOBUFS: the kernel dropped events because the receive buffer was
        // full. The membership stays, so later events still arrive: keep
        // reading.
        if (e == ENOBUFS) continue;
        return;
      }
      for (int i = 0; i < got; i++) {
        const msghdr& mh = msgs[i].msg_hdr;
        // Anyone may unicast to our port id; only the kernel (port 0) speaks
        // for conntrack.
        if (mh.msg_namelen < sizeof from[i] || from[i].nl_family != AF_NETLINK ||
            from[i].nl_pid != 0 || (mh.msg_flags & MSG_TRUNC)) {
          countError(0);
          continue;
        }
        const size_t count = decodeDatagram(static_cast<const uint8_t*>(iov[i].iov_base),
                                            msgs[i].msg_len, onEvent, onError);
        if (count > 1) multi_.fetch_add(1, std::memory_order_relaxed);
      }
      // A short batch means the socket is empty (or nearly so): wait for
      // the next wake rather than ask again.
      if (static_cast<size_t>(got) < kRecvSlots) return;
    }
  };

  while (!stop_.Stopping()) {
    const int pr = poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      countError(errno);
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const auto woke = std::chrono::steady_clock::now();
    earlySpent = {};
    readAll([this] { return !stop_.Stopping(); });
    flush();
    // Under a stream of events, let them gather for a moment before the
    // next wake, so each wake of the handler takes many at once; an idle
    // socket still wakes the reader at its first event.
    if (windowMs <= 0) continue;
    if (!early_ && !opts_.ReadOnArrival) {
      if (poll(&stopOnly, 1, windowMs) > 0) break;
      continue;
    }
    // Reading on arrival: the window is spent waiting on the socket too, and
    // each datagram is read (stamped, met by the early handler) as it comes,
    // while what was read is still handed over once, at the window's end.
    const auto windowEnd = woke + opts_.BatchWindow;
    bool stopping = false;
    for (auto now = std::chrono::steady_clock::now(); now < windowEnd;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - now);
      fds[0].revents = fds[1].revents = 0;
      const int got = poll(fds, 2, static_cast<int>(left.count()));
      if (got < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) {
        stopping = true;
        break;
      }
      if (got <= 0 || fds[0].revents == 0) continue;
      readAll([this] { return !stop_.Stopping(); });
    }
    flush();
    if (stopping) break;
  }

  // A reader whose poll failed still ends the queue only at Close, so that
  // Run keeps its one way to return.
  stop_.WaitStop();
  // Close left the groups before it woke this thread: what the socket holds
  // now is all there will be, and it was received before the stop. It goes
  // to the handler; once the queue is abandoned, it is only counted as lost.
  // Should the groups still be joined, the time bound ends this.
  const auto bound = stop_.Deadline() + opts_.CloseDrainLimit;
  readAll([&] { return std::chrono::steady_clock::now() < bound; });
  flush();
  events_->Finish();
  stop_.TaskDrained();
}

void Watcher::refreshLoop() {
  // A failed refresh keeps the last good set.
  while (!stop_.WaitStopFor(opts_.RefreshEvery)) (void)refreshLocal();
}

std::optional<Flow> Watcher::convert(const CtEvent& ev) {
  switch (ev.kind) {
    case CtEventKind::kNew:
      gotNew_.fetch_add(1, std::memory_order_relaxed);
      break;
    case CtEventKind::kDestroy:
      gotDestroy_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      gotOther_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
  }
  return toFlow(ev);
}

std::optional<Flow> Watcher::toFlow(const CtEvent& ev) const {
  if (ev.kind != CtEventKind::kNew && ev.kind != CtEventKind::kDestroy) return std::nullopt;
  if (!ev.hasFlow) return std::nullopt;
  std::optional<Flow> f = orient(ev.flow, ev.kind == CtEventKind::kNew ? FlowNew : FlowClosed);
  if (!f) return f;
  if (ev.received != std::chrono::system_clock::time_point{}) f->Time = ev.received;
  f->Seq = ev.seq;
  return f;
}

std::optional<Flow> Watcher::orient(const CtFlow& c, FlowKind kind) const {
  if (!c.src.valid() || !c.dst.valid()) return std::nullopt;

  Flow f;
  f.SrcIP = c.src.Unmap();
  f.DstIP = c.dst.Unmap();
  f.Time = std::chrono::system_clock::now();
  f.Kind = kind;
  f.HasID = c.hasID;
  f.ID = c.id;
  f.Proto = c.proto;
  f.SrcPort = c.srcPort;
  f.DstPort = c.dstPort;
  if (c.hasICMP || c.hasICMPv6) {
    f.HasICMP = true;
    f.ICMPType = c.hasICMP ? c.icmpType : c.icmpv6Type;
    f.ICMPCode = c.hasICMP ? c.icmpCode : c.icmpv6Code;
    f.SrcPort = 0;
    f.DstPort = 0;
  }
  f.Outbound = isLocal(f.SrcIP);
  if (f.Kind != FlowNew) {
    // The opening direction carries what the opener sent: the host's output
    // when it opened the connection, its input otherwise.
    if (f.Outbound) {
      f.OutputBytes = c.origBytes;
      f.InputBytes = c.replyBytes;
    } else {
      f.InputBytes = c.origBytes;
      f.OutputBytes = c.replyBytes;
    }
  }
  return f;
}

bool Watcher::isLocal(const net::IPAddr& addr) const {
  std::shared_lock<std::shared_mutex> l(localMu_);
  return local_.find(addr) != local_.end();
}

void Watcher::replaceLocal(std::unordered_set<net::IPAddr> addrs) {
  std::unique_lock<std::shared_mutex> l(localMu_);
  local_.swap(addrs);
  l.unlock();
  // The old set is freed here, outside the lock.
}

base::Status Watcher::refreshLocal() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Fail(
        base::Wrap("flows: enumerate local addresses", base::ErrnoError("getifaddrs", errno)));
  }
  size_t n = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) n++;
  std::unordered_set<net::IPAddr> set;
  set.reserve(n);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      set.insert(net::IPAddr::FromV4Bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      // Conntrack tuples carry no zone, so neither do the local addresses:
      // a link-local address must match by its bytes alone.
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      set.insert(
          net::IPAddr::FromV6Bytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)).Unmap());
    }
  }
  freeifaddrs(list);
  replaceLocal(std::move(set));
  return {};
}

}  // namespace flows

