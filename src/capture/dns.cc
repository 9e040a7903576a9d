#include "capture/dns.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gofmt.h"
#include "base/thread.h"
#include "capture/interfaces.h"
#include "capture/ring.h"

namespace capture {

base::Result<std::unique_ptr<DNSCapture>> OpenDNS(const std::vector<std::string>& requested,
                                                  std::string_view scope, int rcvBufBytes,
                                                  ReadMode mode, Transport transport) {
  auto names = resolveInterfaces(requested);
  if (!names) return base::Fail(names.error());
  if (names->empty()) {
    return base::Fail("capture: no usable interfaces (requested " + base::JoinList(requested) +
                      ")");
  }
  auto prog = dnsFilter(scope, transport);
  if (!prog) return base::Fail(base::Wrap("capture: assemble BPF filter", prog.error()));
  // A link that carries a captured VLAN leaves that VLAN's frames to it.
  std::vector<bool> skipTagged(names->size(), false);
  if (names->size() > 1) {
    auto sys = listInterfaces();
    if (!sys) return base::Fail(base::Wrap("capture: enumerate interfaces", sys.error()));
    skipTagged = carriesCapturedVlans(*names, *sys);
  }
  std::vector<sock_filter> untaggedProg = refusingVlanTagged(*prog);
  // One record for every socket; they point into the programs, alive until we
  // return.
  const sock_fprog fp = filterProg(*prog);
  const sock_fprog fpUntagged = filterProg(untaggedProg);

  std::unique_ptr<DNSCapture> cap(new DNSCapture(capture::Scope(scope), transport));
  cap->stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cap->stopFd_) return base::Fail(base::ErrnoError("capture: eventfd", errno));

  for (size_t i = 0; i < names->size(); i++) {
    const std::string& name = (*names)[i];
    auto sock = openPacketSocket(name, skipTagged[i] ? fpUntagged : fp, rcvBufBytes, mode);
    if (!sock) {
      cap->Close();
      return base::Fail(sock.error());
    }
    if (!sock->note.empty()) cap->notes_.push_back(sock->note);
    if (sock->ring) cap->rings_++;
    cap->socks_.push_back(std::move(*sock));
    cap->names_.push_back(name);
  }
  return cap;
}

DNSCapture::~DNSCapture() { Close(); }

void DNSCapture::Run(Handler handler) {
  std::lock_guard lk(mu_);
  if (closed_.load() || !tasks_.empty() || socks_.empty()) return;
  handler_ = std::move(handler);

  // The agent's stop and reload signals stay with its main thread.
  tasks_.reserve(socks_.size());
  for (PacketSocket& s : socks_) {
    if (s.ring) {
      tasks_.push_back(base::StartWorker([this, &s] { ringLoop(s, handler_); }));
    } else {
      tasks_.push_back(base::StartWorker([this, fd = s.fd.get()] { readLoop(fd, handler_); }));
    }
  }
}

void DNSCapture::readLoop(int fd, const Handler& handler) {
  std::vector<uint8_t> buf(kReadBufferSize);
  pollfd pfds[2] = {{fd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    // Checked before every receive so that a steady stream of frames cannot
    // keep a task from seeing Close.
    if (closed_.load(std::memory_order_acquire)) return;
    // Never block in recv: only poll can also watch the stop descriptor.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (closed_.load(std::memory_order_acquire)) return;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return;  // this interface is done
      pfds[0].revents = pfds[1].revents = 0;
      if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return;
      if (pfds[1].revents != 0) return;
      continue;
    }
    if (n == 0) continue;
    // Read as it arrives: the handler's own clock is close enough.
    deliver(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
            std::chrono::nanoseconds(0), handler);
  }
}

void DNSCapture::deliver(std::span<const uint8_t> frame, std::chrono::nanoseconds t,
                         const Handler& handler) {
  if (transport_ == Transport::kTCP) {
    auto seg = decodeEthTCP(frame);
    if (!seg) return;
    Observation o = makeObservation(*seg);
    o.Time = t;
    handler(std::move(o));
    return;
  }
  auto pkt = decodeEthUDP(frame);
  if (!pkt) return;
  Observation o = makeObservation(*pkt);
  o.Time = t;
  handler(std::move(o));
}

void DNSCapture::ringLoop(PacketSocket& sock, const Handler& handler) {
  RxRing& ring = *sock.ring;
  pollfd pfds[2] = {{sock.fd.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return;
    bool stopped = false;
    // The frame is read in place; the observation made from it owns a copy
    // of the payload, so nothing refers to the block once it is given back.
    // A block is handed over up to two retire periods after its first
    // frame, so each frame carries the kernel's receive time.
    const bool got = ring.Next([&](std::span<const uint8_t> frame, std::chrono::nanoseconds t) {
      deliver(frame, t, handler);
      // Checked per frame, as the receive loop checks per receive, so that a
      // full block cannot delay Close; and after the handler, which may have
      // called Close and so released the ring under this task.
      stopped = closed_.load(std::memory_order_acquire);
      return !stopped;
    });
    if (stopped) return;
    if (got) continue;
    pfds[0].revents = pfds[1].revents = 0;
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents != 0) return;
    if ((pfds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // What a receive would have failed with (the interface went down, say):
      // like the receive loop, this interface is done. Reading the error
      // clears it.
      int err = 0;
      socklen_t len = sizeof err;
      (void)::getsockopt(sock.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      return;
    }
  }
}

uint64_t DNSCapture::Drops() {
  std::lock_guard lk(mu_);
  pollDropsLocked();
  return drops_.load();
}

std::vector<std::pair<std::string, uint64_t>> DNSCapture::DropsByInterface() {
  std::lock_guard lk(mu_);
  pollDropsLocked();
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); i++) {
    out.emplace_back(names_[i], i < ifDrops_.size() ? ifDrops_[i] : 0);
  }
  return out;
}

void DNSCapture::pollDropsLocked() {
  if (ifDrops_.size() < socks_.size()) ifDrops_.resize(socks_.size(), 0);
  for (size_t i = 0; i < socks_.size(); i++) {
    const PacketSocket& s = socks_[i];
    // A ring socket reports the longer v3 record, a plain one the short one;
    // the drop count leads both. A ring's queue freezes are not added: the
    // kernel freezes the queue when a frame finds no free block, and that
    // frame is already in the drop count (a retire timer can freeze it with
    // no frame lost at all), so adding them would count frames never sent.
    tpacket_stats_v3 st{};
    socklen_t len = sizeof st;
    if (::getsockopt(s.fd.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 &&
        st.tp_drops > 0) {
      drops_.fetch_add(st.tp_drops);
      ifDrops_[i] += st.tp_drops;
    }
  }
}

void DNSCapture::Close() {
  std::lock_guard lk(mu_);
  closed_.store(true, std::memory_order_release);
  if (stopFd_) {
    const uint64_t one = 1;
    (void)::write(stopFd_.get(), &one, sizeof one);
  }
  const std::thread::id self = std::this_thread::get_id();
  for (std::jthread& t : tasks_) {
    if (t.get_id() == self) {
      // Called from the handler despite the contract: this task returns to
      // its loop, sees `closed_` and ends without touching its socket again.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  tasks_.clear();
  // Only now, with no task left to use them, are the rings unmapped and the
  // descriptors released.
  socks_.clear();
  stopFd_.reset();
}

std::string DNSCapture::Interfaces() const { return base::Join(names_, ","); }

}  // namespace capture
