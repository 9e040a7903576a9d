#include "capture/dns.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/thread.h"
#include "capture/interfaces.h"
#include "capture/ring.h"

namespace capture {

namespace {

// The interfaces OpenDNS is to open for `requested`, or its first two
// errors. When "auto" finds nothing, the message says what it saw and why
// each link was passed over, so that the operator need not guess.
base::Result<std::vector<std::string>> chooseInterfaces(const std::vector<std::string>& requested) {
  auto names = resolveInterfaces(requested);
  if (!names) return base::Fail(names.error());
  if (!names->empty()) return names;
  std::string msg = "capture: no usable interfaces (requested " + base::JoinList(requested);
  const bool wantAuto = std::any_of(requested.begin(), requested.end(),
                                    [](const std::string& r) { return base::EqualFold(r, "auto"); });
  if (wantAuto) {
    if (auto sys = listInterfaces()) {
      msg += "; saw " + describeSkipped(*sys, [](std::string_view n) { return isVirtual(n); });
    }
  }
  return base::Fail(msg + ")");
}

}  // namespace

base::Status CheckInterfaces(const std::vector<std::string>& requested) {
  auto names = chooseInterfaces(requested);
  if (!names) return base::Fail(names.error());
  for (const std::string& n : *names) {
    if (auto st = checkCapturable(n); !st) return st;
  }
  return {};
}

base::Result<std::unique_ptr<DNSCapture>> OpenDNS(const std::vector<std::string>& requested,
                                                  std::string_view scope, int rcvBufBytes,
                                                  ReadMode mode, Transport transport) {
  auto names = chooseInterfaces(requested);
  if (!names) return base::Fail(names.error());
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

namespace {

using Phase = base::SourceStop::Phase;

// Makes `fd` take no new frame, and returns once no frame can be on its way
// into its ring or queue any more.
void stopInput(int fd) {
  // A filter that refuses everything, in place of the DNS filter.
  sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog none{1, &refuse};
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &none, sizeof none);
  // A frame that passed the old filter just before may still be on its way.
  // Binding to another protocol takes the socket off the interface's
  // receive path, and the kernel waits for deliveries in progress before
  // the call returns. The protocol is a local experimental one: even under
  // the DNS filter, no frame of it would be taken.
  sockaddr_ll sll;
  socklen_t len = sizeof sll;
  std::memset(&sll, 0, sizeof sll);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sll), &len) != 0) return;
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = (htons)(ETH_P_802_EX1);
  (void)::bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll);
}

}  // namespace

DNSCapture::~DNSCapture() { Close(); }

void DNSCapture::Run(Handler handler, Handler ahead) {
  std::lock_guard lk(mu_);
  if (!tasks_.empty() || socks_.empty()) return;
  (void)stop_.Start(0, [&] {
    handler_ = std::move(handler);
    ahead_ = std::move(ahead);
    tallies_ = std::make_unique<Tally[]>(socks_.size());
    // The agent's stop and reload signals stay with its main thread.
    tasks_.reserve(socks_.size());
    for (size_t i = 0; i < socks_.size(); i++) {
      PacketSocket& s = socks_[i];
      Tally& t = tallies_[i];
      if (s.ring) {
        tasks_.push_back(base::StartWorker([this, &s, &t] {
          const base::SourceStop::HandlerThread handlerThread(stop_);
          ringLoop(s, t, handler_);
        }));
      } else {
        tasks_.push_back(base::StartWorker([this, fd = s.fd.get(), &t] {
          const base::SourceStop::HandlerThread handlerThread(stop_);
          readLoop(fd, t, handler_);
        }));
      }
    }
    return true;
  });
}

void DNSCapture::readLoop(int fd, Tally& tally, const Handler& handler) {
  std::vector<uint8_t> buf(kReadBufferSize);
  Observation obs;
  pollfd pfds[2] = {{fd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    // Checked before every receive so that a steady stream of frames cannot
    // keep a task from seeing Close.
    const Phase phase = stop_.phase();
    if (phase == Phase::kAbandoned) return;
    if (phase == Phase::kDraining) return drainReceive(fd, tally, handler);
    // Never block in recv: only poll can also watch the stop descriptor.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (stop_.Stopping()) continue;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return;  // this interface is done
      pfds[0].revents = pfds[1].revents = 0;
      if (::poll(pfds, 2, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n == 0) continue;
    // Read as it arrives: the handler's own clock is close enough.
    deliver(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
            std::chrono::nanoseconds(0), obs, handler);
  }
}

void DNSCapture::drainReceive(int fd, Tally& tally, const Handler& handler) {
  std::vector<uint8_t> buf(kReadBufferSize);
  Observation obs;
  const auto until = stop_.Deadline();
  // The socket takes nothing new any more: read until it is empty.
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // empty (or the interface failed: nothing more to read)
    }
    if (n > 0) {
      deliver(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
              std::chrono::nanoseconds(0), obs, handler);
    }
    // After the handler, which may have called Close and so released the
    // socket under this task.
    if (stop_.phase() == Phase::kAbandoned) return;
  }
  // Out of time: what is still queued is taken off unread and counted.
  uint64_t left = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), 0, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    left++;
  }
  tally.left.fetch_add(left, std::memory_order_relaxed);
}

bool DNSCapture::decode(std::span<const uint8_t> frame, std::chrono::nanoseconds t,
                        Observation& obs) const {
  const bool ok =
      transport_ == Transport::kTCP ? observeEthTCP(frame, obs) : observeEthUDP(frame, obs);
  obs.Time = t;
  return ok;
}

void DNSCapture::deliver(std::span<const uint8_t> frame, std::chrono::nanoseconds t,
                         Observation& obs, const Handler& handler) {
  if (decode(frame, t, obs)) handler(obs);
}

void DNSCapture::ringLoop(PacketSocket& sock, Tally& tally, const Handler& handler) {
  RxRing& ring = *sock.ring;
  Observation obs;
  struct Slot {
    Observation obs;
    bool decoded = false;
  };
  Slot slots[kAheadFrames + 1];
  pollfd pfds[2] = {{sock.fd.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  for (;;) {
    const Phase phase = stop_.phase();
    if (phase == Phase::kAbandoned) return;
    if (phase == Phase::kDraining) return drainRing(sock, tally, handler);
    bool abandoned = false;
    bool late = false;
    // The frame is read in place; the observation made from it holds a copy
    // of the payload, so nothing refers to the block once it is given back.
    // A block is handed over up to two retire periods after its first
    // frame, so each frame carries the kernel's receive time.
    // Checked after the handler, which may have called Close and so
    // released the ring under this task. A Close that drains lets the
    // block go on, its frames are to be handed over anyway, within the
    // drain limit.
    auto goOn = [&] {
      const Phase current = stop_.phase();
      abandoned = current == Phase::kAbandoned;
      late = current == Phase::kDraining && stop_.Late();
      return !abandoned && !late;
    };
    bool got;
    if (ahead_) {
      // Each frame is decoded when it is looked at ahead, into one of the
      // observations taken in turn, and handed to the handler from there
      // kAheadFrames turns later.
      unsigned looked = 0, handed = 0;
      got = ring.Next(
          [&](std::span<const uint8_t>, std::chrono::nanoseconds) {
            Slot& s = slots[handed++ % (kAheadFrames + 1)];
            if (s.decoded) handler(s.obs);
            return goOn();
          },
          [&](std::span<const uint8_t> frame, std::chrono::nanoseconds t) {
            Slot& s = slots[looked++ % (kAheadFrames + 1)];
            s.decoded = decode(frame, t, s.obs);
            if (s.decoded) ahead_(s.obs);
          });
    } else {
      got = ring.Next([&](std::span<const uint8_t> frame, std::chrono::nanoseconds t) {
        deliver(frame, t, obs, handler);
        return goOn();
      });
    }
    if (abandoned) return;
    if (late) return countLeft(ring, tally);
    if (got) continue;
    pfds[0].revents = pfds[1].revents = 0;
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents != 0) continue;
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

void DNSCapture::drainRing(PacketSocket& sock, Tally& tally, const Handler& handler) {
  RxRing& ring = *sock.ring;
  Observation obs;
  const auto until = stop_.Deadline();
  const uint64_t accepted = tally.accepted.load(std::memory_order_relaxed);
  // The block the kernel was filling when input stopped is handed over by
  // its retire timer; without the kernel's count of frames, waiting out two
  // periods with nothing new is the only sign that none is left.
  constexpr auto kQuiet = std::chrono::milliseconds(3 * kBlockRetireMs);
  auto quietUntil = std::chrono::steady_clock::now() + kQuiet;
  pollfd pfd = {sock.fd.get(), POLLIN, 0};
  bool abandoned = false;
  bool late = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // A block can hold thousands of frames: the limit is checked per frame.
    const bool got = ring.Next([&](std::span<const uint8_t> frame, std::chrono::nanoseconds t) {
      deliver(frame, t, obs, handler);
      abandoned = stop_.phase() == Phase::kAbandoned;
      late = std::chrono::steady_clock::now() >= until;
      return !abandoned && !late;
    });
    if (abandoned) return;
    if (late) break;
    if (got) {
      quietUntil = now + kQuiet;
      continue;
    }
    if (accepted != kUnknown ? ring.framesTaken() >= accepted : now >= quietUntil) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pfd.revents = 0;
    if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(wait.count(), kBlockRetireMs))) < 0 &&
        errno != EINTR) {
      break;
    }
    if ((pfd.revents & POLLNVAL) != 0) break;
    if ((pfd.revents & POLLERR) != 0) {
      // A pending socket error (the interface went down): clear it and go
      // on with the blocks the ring still holds.
      int err = 0;
      socklen_t len = sizeof err;
      (void)::getsockopt(sock.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  countLeft(ring, tally);
}

void DNSCapture::countLeft(const RxRing& ring, Tally& tally) {
  const uint64_t accepted = tally.accepted.load(std::memory_order_relaxed);
  if (accepted != kUnknown && accepted > ring.framesTaken()) {
    tally.left.fetch_add(accepted - ring.framesTaken(), std::memory_order_relaxed);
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

void DNSCapture::pollDropsLocked(std::vector<bool>* read) {
  if (ifDrops_.size() < socks_.size()) ifDrops_.resize(socks_.size(), 0);
  if (accepted_.size() < socks_.size()) accepted_.resize(socks_.size(), 0);
  if (read != nullptr) read->assign(socks_.size(), false);
  for (size_t i = 0; i < socks_.size(); i++) {
    const PacketSocket& s = socks_[i];
    // A ring socket reports the longer v3 record, a plain one the short one;
    // the two counts lead both. A ring's queue freezes are not added: the
    // kernel freezes the queue when a frame finds no free block, and that
    // frame is already in the drop count (a retire timer can freeze it with
    // no frame lost at all), so adding them would count frames never sent.
    tpacket_stats_v3 st{};
    socklen_t len = sizeof st;
    if (::getsockopt(s.fd.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) continue;
    if (read != nullptr) (*read)[i] = true;
    // The kernel reports the dropped frames among the received ones.
    if (st.tp_packets > st.tp_drops) accepted_[i] += st.tp_packets - st.tp_drops;
    if (st.tp_drops > 0) {
      drops_.fetch_add(st.tp_drops);
      ifDrops_[i] += st.tp_drops;
    }
  }
}

void DNSCapture::Close() {
  if (!stop_.BeginClose()) return;
  std::lock_guard lk(mu_);
  if (stop_.WasRunning()) {
    // No frame enters a socket from here on; then the kernel's count of
    // what went in tells each ring's task how many frames it still has to
    // find.
    for (PacketSocket& s : socks_) stopInput(s.fd.get());
    std::vector<bool> read;
    pollDropsLocked(&read);
    for (size_t i = 0; i < socks_.size(); i++) {
      tallies_[i].accepted.store(read[i] ? accepted_[i] : kUnknown, std::memory_order_relaxed);
    }
  }
  stop_.Drain();
  if (stopFd_) {
    const uint64_t one = 1;
    (void)::write(stopFd_.get(), &one, sizeof one);
  }
  const std::thread::id self = std::this_thread::get_id();
  for (std::jthread& t : tasks_) {
    if (t.get_id() == self) {
      // Called from the handler despite the contract: this task returns to
      // its loop, sees the capture abandoned and ends without touching its
      // socket again.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // What the tasks had to discard counts with the kernel's drops.
  for (size_t i = 0; i < tasks_.size() && i < socks_.size(); i++) {
    const uint64_t left = tallies_[i].left.load(std::memory_order_relaxed);
    if (left == 0) continue;
    drops_.fetch_add(left);
    ifDrops_[i] += left;
  }
  stop_.Abandon();
  tasks_.clear();
  // Only now, with no task left to use them, are the rings unmapped and the
  // descriptors released.
  socks_.clear();
  stopFd_.reset();
  stop_.Finish();
}

bool DNSCapture::HandedOver(std::chrono::nanoseconds t) {
  // Close releases the rings under this lock; a caller that would wait for
  // it is better told "not yet" and asks again.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  for (const PacketSocket& s : socks_) {
    if (s.ring) {
      if (!s.ring->HandedOver(t)) return false;
      continue;
    }
    // Read a frame at a time as frames arrive: an empty queue means its
    // frames were taken (the last one's call may still be running).
    int queued = 0;
    if (::ioctl(s.fd.get(), SIOCINQ, &queued) != 0 || queued != 0) return false;
  }
  return true;
}

std::string DNSCapture::Interfaces() const { return base::Join(names_, ","); }

}  // namespace capture
