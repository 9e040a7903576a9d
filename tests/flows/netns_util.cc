#include "flows/netns_util.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/fd.h"

extern char** environ;

namespace flows::testing {

int RunCommand(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers but does not change the strings. They point into `argv`,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The null ends the list, as exec-style calls require; `argv` itself must hold at least the
  // program name.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These redirections take effect in the child only; the caller keeps its own output.
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child is reaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and gives -1, the same as one that was not
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

base::Result<Netns> Netns::Create(const std::string& tag) {
  static std::atomic<int> seq{0};
  // With tag "a" and process 1234, the first name is "fwa1234_0" and the next one made ends in
  // "_1". The counter is atomic, so threads can create namespaces at the same time.
  std::string name = "fw" + tag + std::to_string(getpid()) + "_" + std::to_string(seq++);
  if (RunCommand({"ip", "netns", "add", name}) != 0) {
    return base::Fail("ip netns add " + name + " failed");
  }
  return Netns(std::move(name));
}

Netns::~Netns() {
  // A default-made or moved-from object has an empty name and deletes nothing, so a moved
  // namespace is removed once.
  if (!name_.empty()) (void)RunCommand({"ip", "netns", "del", name_});
}

int Netns::Exec(const std::vector<std::string>& argv, bool quiet) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, quiet);
}

base::Status Netns::EnableConntrack() const {
  if (Exec({"ip", "link", "set", "lo", "up"}) != 0) return base::Fail("lo up failed");
  // Connection tracking only runs in a namespace once a rule uses it.
  char path[] = "/tmp/fw_nft_XXXXXX";
  // mkstemp writes the final name into `path`, which is why it is an array and not a pointer to a
  // literal.
  const int fd = mkstemp(path);
  if (fd < 0) return base::Fail(base::ErrnoError("mkstemp", errno));
  const char rules[] =
      "table inet t {\n"
      " chain o { type filter hook output priority 0; ct state new counter; }\n"
      " chain i { type filter hook input priority 0; ct state new counter; }\n"
      "}\n";
  // The `- 1` leaves out the string's closing NUL, and a short write counts as a failure.
  const bool wrote = write(fd, rules, sizeof rules - 1) == static_cast<ssize_t>(sizeof rules - 1);
  close(fd);
  // nft opens the file by path, so it can be unlinked only after Exec() has waited for the command
  // to finish.
  const int rc = wrote ? Exec({"nft", "-f", path}, false) : -1;
  unlink(path);
  if (rc != 0) return base::Fail("nft failed");
  if (Exec({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_acct=1"}) != 0) {
    return base::Fail("sysctl nf_conntrack_acct failed");
  }
  return {};
}

base::Status LinkPair(const Netns& a, const std::string& addrA, const Netns& b,
                      const std::string& addrB) {
  if (RunCommand({"ip", "link", "add", "name", "eth0", "netns", a.name(), "type", "veth", "peer",
                  "name", "eth0", "netns", b.name()}, false) != 0) {
    return base::Fail("veth pair failed");
  }
  for (const auto& [ns, addr] : {std::pair{&a, addrA}, std::pair{&b, addrB}}) {
    // Stops at the first command that fails. Whatever was set up by then stays until the
    // namespaces are deleted.
    if (ns->Exec({"ip", "addr", "add", addr, "dev", "eth0"}) != 0 ||
        ns->Exec({"ip", "link", "set", "eth0", "up"}) != 0 ||
        ns->Exec({"ip", "link", "set", "lo", "up"}) != 0) {
      return base::Fail("address set-up failed in " + ns->name());
    }
  }
  return {};
}

base::Status EnterNetns(const std::string& name) {
  base::UniqueFd fd(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return base::Fail(base::ErrnoError("open netns " + name, err));
  }
  if (setns(fd.get(), CLONE_NEWNET) != 0) return base::Fail(base::ErrnoError("setns", errno));
  return {};
}

}  // namespace flows::testing
