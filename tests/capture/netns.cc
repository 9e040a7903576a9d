#include "capture/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace capture::testing {
namespace {

// Separates the namespaces of one process, whose pid part is the same; atomic so that two threads
// never draw the same number.
std::atomic<int> gCounter{0};

std::string NsPath(const NetNs& ns) { return "/var/run/netns/" + ns.name(); }

// The pointers borrow from the strings in argv, which must outlive the exec; the closing null ends
// the list for execvp.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// fork + setns + exec; only async-signal-safe calls in the child.
pid_t Spawn(const NetNs& ns, const std::vector<std::string>& argv, int outFd) {
  // Path and argument array are built before the fork, because allocating in the child could hang
  // on a heap lock that another thread held at that moment.
  const std::string path = NsPath(ns);
  std::vector<char*> args = Argv(argv);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int nsFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Exit status 126 means the namespace could not be joined, 127 below that the program could not
  // be executed.
  if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
  const int devNull = ::open("/dev/null", O_RDWR);
  ::dup2(devNull, 0);
  ::dup2(outFd >= 0 ? outFd : devNull, 1);
  ::dup2(devNull, 2);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

int Sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return (st >= 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
}

NetNs::NetNs()
    : name_("fwcap-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++)) {
  ok_ = Sh("ip netns add " + name_) == 0 && Ip("link set lo up") == 0;
}

NetNs::~NetNs() { (void)Sh("ip netns del " + name_ + " 2>/dev/null"); }

int NetNs::Ip(const std::string& cmd) const { return Sh("ip -n " + name_ + " " + cmd); }

::testing::AssertionResult InNetNs(const NetNs& ns, const std::function<void()>& fn,
                                   bool ownSysfs) {
  std::string err;
  std::thread t([&] {
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(NsPath(ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || target < 0) {
      err = "open namespace: " + std::string(std::strerror(errno));
    } else if (ownSysfs && (::unshare(CLONE_NEWNS) != 0 ||
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)) {
      err = "private mount namespace: " + std::string(std::strerror(errno));
    } else if (::setns(target, CLONE_NEWNET) != 0) {
      err = "setns: " + std::string(std::strerror(errno));
    } else if (ownSysfs && (::umount2("/sys", MNT_DETACH) != 0 ||
                            ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)) {
      err = "mount sysfs: " + std::string(std::strerror(errno));
    } else {
      fn();
    }
    // The network namespace is per thread: give the thread its own back. A
    // private mount namespace ends with the thread.
    if (self >= 0) (void)::setns(self, CLONE_NEWNET);
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
  });
  t.join();
  if (!err.empty()) return ::testing::AssertionFailure() << ns.name() << ": " << err;
  return ::testing::AssertionSuccess();
}

Child::Child(const NetNs& ns, const std::vector<std::string>& argv) { pid_ = Spawn(ns, argv, -1); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int st;
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

Child::~Child() {
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; i++) {
    int st;
    // Nonzero means reaped, or an error such as no child left to wait for; either way there is
    // nothing more to end.
    if (::waitpid(pid_, &st, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)::kill(pid_, SIGKILL);
  int st;
  (void)::waitpid(pid_, &st, 0);
}

std::string RunIn(const NetNs& ns, const std::vector<std::string>& argv, int* status) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  // The child's stdout is a dup2 of the write end, which drops O_CLOEXEC.
  const pid_t pid = Spawn(ns, argv, p[1]);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Drain first and reap afterwards: a child blocked on a full pipe would never exit. End of file
  // comes once no process holds the write end.
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  int st = 0;
  if (pid > 0) (void)::waitpid(pid, &st, 0);
  if (status) *status = (pid > 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace capture::testing
