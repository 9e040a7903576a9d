#include "capture/dns.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gofmt.h"
#include "capture/interfaces.h"

namespace capture {
namespace {

// Opens, filters and binds the socket for one interface; the text of an error
// is the one OpenDNS returns.
base::Result<base::UniqueFd> openSocket(const std::string& name, const sock_fprog& fp,
                                        int rcvBufBytes) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return base::Fail(base::ErrnoError("capture: interface " + name, errno));

  // Protocol 0: the socket receives nothing until bind names the protocol, so
  // no unfiltered frame, and no frame of another interface, is ever queued on
  // it before the filter and the binding are in place.
  base::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    return base::Fail("capture: socket on " + name + ": " + base::ErrnoText(err) +
                      " (need CAP_NET_RAW)");
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0) {
    return base::Fail(base::ErrnoError("capture: attach filter on " + name, errno));
  }
  if (rcvBufBytes > 0) {
    // The kernel may cap or refuse this; the default buffer still works.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvBufBytes, sizeof rcvBufBytes);
  }
  sockaddr_ll sll;
  std::memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = (htons)(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
    return base::Fail(base::ErrnoError("capture: bind " + name, errno));
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<DNSCapture>> OpenDNS(const std::vector<std::string>& requested,
                                                  std::string_view scope, int rcvBufBytes) {
  auto names = resolveInterfaces(requested);
  if (!names) return base::Fail(names.error());
  if (names->empty()) {
    return base::Fail("capture: no usable interfaces (requested " + base::JoinList(requested) +
                      ")");
  }
  auto prog = dnsFilter(scope);
  if (!prog) return base::Fail(base::Wrap("capture: assemble BPF filter", prog.error()));
  // One record for every socket; it points into `prog`, alive until we return.
  const sock_fprog fp = filterProg(*prog);

  std::unique_ptr<DNSCapture> cap(new DNSCapture(capture::Scope(scope)));
  cap->stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cap->stopFd_) return base::Fail(base::ErrnoError("capture: eventfd", errno));

  for (const std::string& name : *names) {
    auto fd = openSocket(name, fp, rcvBufBytes);
    if (!fd) {
      cap->Close();
      return base::Fail(fd.error());
    }
    cap->fds_.push_back(std::move(*fd));
    cap->names_.push_back(name);
  }
  return cap;
}

DNSCapture::~DNSCapture() { Close(); }

void DNSCapture::Run(Handler handler) {
  std::lock_guard lk(mu_);
  if (closed_.load() || !tasks_.empty() || fds_.empty()) return;
  handler_ = std::move(handler);

  // Threads inherit the creator's signal mask: block the agent's stop and
  // reload signals while spawning, then give the caller its mask back.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  tasks_.reserve(fds_.size());
  for (const base::UniqueFd& fd : fds_) {
    tasks_.emplace_back([this, sock = fd.get()] { readLoop(sock, handler_); });
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    auto pkt = decodeEthUDP(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!pkt) continue;
    handler(makeObservation(*pkt));
  }
}

uint64_t DNSCapture::Drops() {
  std::lock_guard lk(mu_);
  for (const base::UniqueFd& fd : fds_) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (::getsockopt(fd.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 && st.tp_drops > 0) {
      drops_.fetch_add(st.tp_drops);
    }
  }
  return drops_.load();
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
  // Only now, with no task left to use them, are the descriptors released.
  fds_.clear();
  stopFd_.reset();
}

std::string DNSCapture::Interfaces() const { return base::Join(names_, ","); }

}  // namespace capture
