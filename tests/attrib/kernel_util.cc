#include "attrib/kernel_util.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"

namespace attrib::testing {

base::Status EnterFreshNetns() {
  if (unshare(CLONE_NEWNET) != 0) return base::Fail(base::ErrnoError("unshare CLONE_NEWNET", errno));
  // Opened after unshare so that it acts on the new namespace, where loopback starts out down.
  base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return base::Fail(base::ErrnoError("lo flags", errno));
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return base::Fail(base::ErrnoError("lo up", errno));
  return {};
}

// unshare changes only the calling thread, so a thread of its own keeps the caller in its
// namespace. The status tells whether fn ran, not how it went.
base::Status InFreshNetns(const std::function<void()>& fn) {
  base::Status st;
  std::thread t([&] {
    st = EnterFreshNetns();
    if (st) fn();
  });
  t.join();
  return st;
}

base::Result<TestCgroups> TestCgroups::Create(const std::string& root) {
  static std::atomic<int> seq{0};
  std::string slice =
      root + "/fwtest-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + ".slice";
  if (mkdir(slice.c_str(), 0755) != 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError("mkdir " + slice, err));
  }
  return TestCgroups(std::move(slice));
}

TestCgroups::TestCgroups(TestCgroups&& o) noexcept
    : slice_(std::exchange(o.slice_, {})), units_(std::move(o.units_)) {}

TestCgroups::~TestCgroups() {
  if (slice_.empty()) return;
  // Units go first, as a cgroup that has children can't be removed.
  for (const auto& u : units_) (void)rmdir((slice_ + "/" + u).c_str());
  (void)rmdir(slice_.c_str());
}

base::Result<std::string> TestCgroups::Add(const std::string& name) {
  std::string dir = slice_ + "/" + name;
  if (mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    return base::Fail(base::ErrnoError("mkdir " + dir, err));
  }
  units_.push_back(name);
  return dir;
}

base::Status TestCgroups::Remove(const std::string& name) {
  const std::string dir = slice_ + "/" + name;
  // A process that just exited may still be counted for a moment.
  int err = 0;
  for (int i = 0; i < 200; i++) {
    err = rmdir(dir.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      std::erase(units_, name);
      return {};
    }
    if (err != EBUSY) break;
    usleep(10000);
  }
  return base::Fail(base::ErrnoError("rmdir " + dir, err));
}

void Report(int fd, uint32_t v) {
  if (write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(98);
}

void WaitRelease(int release) {
  char c;
  while (read(release, &c, 1) > 0 || errno == EINTR) {
  }
}

base::Result<Child> Child::Spawn(const std::string& cgroupDir, int uid, Body body) {
  int rep[2], rel[2];
  if (pipe2(rep, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  if (pipe2(rel, O_CLOEXEC) != 0) {
    const int err = errno;  // before the closes can change it
    close(rep[0]);
    close(rep[1]);
    return base::Fail(base::ErrnoError("pipe", err));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {rep[0], rep[1], rel[0], rel[1]}) close(fd);
    return base::Fail(base::ErrnoError("fork", err));
  }
  if (pid == 0) {
    close(rep[0]);
    close(rel[1]);
    // Drop every other inherited descriptor: above all the release pipes of
    // earlier children, which would otherwise never see their end.
    const unsigned lo = static_cast<unsigned>(std::min(rep[1], rel[0]));
    const unsigned hi = static_cast<unsigned>(std::max(rep[1], rel[0]));
    if (lo > 3) (void)close_range(3, lo - 1, 0);
    if (hi > lo + 1) (void)close_range(lo + 1, hi - 1, 0);
    (void)close_range(hi + 1, ~0u, 0);
    // Dies with the test's thread, whatever happens to it.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string procs = cgroupDir + "/cgroup.procs";
    const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "0", 1) != 1) _exit(90);
    close(fd);
    if (uid >= 0) {
      const auto u = static_cast<uid_t>(uid);
      if (setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0) _exit(91);
    }
    body(rep[1], rel[0]);
    WaitRelease(rel[0]);
    _exit(0);
  }
  close(rep[1]);
  close(rel[0]);
  return Child(pid, rep[0], rel[1]);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      report_(std::exchange(o.report_, -1)),
      release_(std::exchange(o.release_, -1)) {}

Child::~Child() {
  if (pid_ > 0) {
    if (release_ >= 0) {
      close(release_);
      release_ = -1;
    }
    // Give it a moment to leave by itself, then insist.
    for (int i = 0; i < 100; i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      (void)waitpid(pid_, &status, 0);
    }
  }
  if (report_ >= 0) close(report_);
  if (release_ >= 0) close(release_);
}

base::Result<uint32_t> Child::Read() {
  pollfd p{report_, POLLIN, 0};
  // A hangup also counts as ready, so a dead child is reported by the short read below and not
  // after 5 seconds.
  if (poll(&p, 1, 5000) != 1) return base::Fail("child report: timed out");
  uint32_t v;
  if (read(report_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
    return base::Fail("child report: child ended early");
  }
  return v;
}

// Waits without a limit, unlike the destructor, which kills after about a second. Returns the raw
// wait status, or 0 if the child was already reaped.
int Child::Release() {
  if (release_ >= 0) {
    close(release_);
    release_ = -1;
  }
  int status = 0;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

}  // namespace attrib::testing
