#include "agent/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace agent {
base::Result<SignalQueue> SignalQueue::Open(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Blocked before the descriptor exists, so that no signal arriving in between takes its default
  // action. Threads created later inherit this mask.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return base::Fail("block signals");
  }
  SignalQueue q;
  q.fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!q.fd_) return base::Fail(base::ErrnoError("signalfd", errno));
  return q;
}

namespace {

// Reads and resets the 8-byte counter of a timerfd or eventfd: true when it
// had counted anything since the last read.
bool takeCount(int fd) {
  uint64_t n = 0;
  for (;;) {
    const ssize_t r = ::read(fd, &n, sizeof(n));
    if (r < 0 && errno == EINTR) continue;
    // An empty counter fails with EAGAIN and gives false; three missed ticks read as n = 3 and
    // give a single true.
    return r == sizeof(n) && n > 0;
  }
}

}  // namespace

int SignalQueue::Take() {
  std::array<signalfd_siginfo, 4> info{};
  int first = 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), info.data(), sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    // The usual way out is EAGAIN once the queue is empty. With SIGINT and SIGTERM both pending,
    // one read returns two records, the first is kept, and the next read ends the loop.
    if (n < static_cast<ssize_t>(sizeof(signalfd_siginfo))) return first;
    if (first == 0) first = static_cast<int>(info[0].ssi_signo);
  }
}

base::Result<SignalRouting> RouteSignalsThenReady(const std::function<void()>& ready) {
  auto stop = SignalQueue::Open({SIGINT, SIGTERM});
  if (!stop) return base::Fail(stop.error());
  auto reload = SignalQueue::Open({SIGHUP});
  if (!reload) return base::Fail(reload.error());
  if (ready) ready();
  return SignalRouting{std::move(*stop), std::move(*reload)};
}

base::Result<PeriodicTimer> PeriodicTimer::Start(std::chrono::nanoseconds period) {
  PeriodicTimer t;
  t.fd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!t.fd_) return base::Fail(base::ErrnoError("timerfd_create", errno));
  if (auto st = t.Restart(period); !st) return base::Fail(st.error());
  return t;
}

base::Status PeriodicTimer::Restart(std::chrono::nanoseconds period) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
  itimerspec its{};
  its.it_interval.tv_sec = secs.count();
  its.it_interval.tv_nsec = (period - secs).count();
  its.it_value = its.it_interval;
  if (::timerfd_settime(fd_.get(), 0, &its, nullptr) != 0) {
    return base::Fail(base::ErrnoError("timerfd_settime", errno));
  }
  period_ = period;
  return {};
}

bool PeriodicTimer::Take() { return takeCount(fd_.get()); }

base::Result<Wakeup> Wakeup::Create() {
  Wakeup w;
  w.fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w.fd_) return base::Fail(base::ErrnoError("eventfd", errno));
  return w;
}

void Wakeup::Wake() {
  // The counter saturating (EAGAIN) still leaves the descriptor readable,
  // which is all a wake-up needs.
  const uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof(one));
}

bool Wakeup::Take() { return takeCount(fd_.get()); }

base::Result<Poller> Poller::Create() {
  Poller p;
  p.ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!p.ep_) return base::Fail(base::ErrnoError("epoll_create1", errno));
  return p;
}

base::Status Poller::Add(int fd, int id) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The event carries an index into ids_, which grows only once epoll_ctl has succeeded, so a
  // refused descriptor shifts no later index.
  ev.data.u64 = static_cast<uint64_t>(ids_.size());
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Fail(base::ErrnoError("epoll_ctl", errno));
  }
  ids_.push_back(id);
  return {};
}

int Poller::Wait(int timeout_ms) {
  // Level-triggered: every ready descriptor shows up in one call, so the
  // random pick sees all candidates.
  std::array<epoll_event, 16> evs{};
  const int n = ::epoll_wait(ep_.get(), evs.data(), static_cast<int>(evs.size()), timeout_ms);
  // Timeout (0) and failure (-1) look alike to the caller, so -1 must not be used as an id.
  if (n <= 0) return -1;
  const int pick = std::uniform_int_distribution<int>(0, n - 1)(rng_);
  return ids_[static_cast<size_t>(evs[static_cast<size_t>(pick)].data.u64)];
}

}  // namespace agent
