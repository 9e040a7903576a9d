// Network namespaces, veth pairs and child processes for the capture tests
// that run on the real kernel. Every object removes what it made (namespace,
// process) in its destructor, so a failing test leaves nothing behind. Names
// carry the pid and a counter, so tests may run in parallel.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace capture::testing {

// Runs `cmd` through /bin/sh; returns its exit status, or -1.
int Sh(const std::string& cmd);

class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs `cmd` with `ip -n <name>` prepended ("link set eth0 up").
  int Ip(const std::string& cmd) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs `fn` on a new thread that has joined `ns` (sockets it creates belong to
// the namespace) and waits for it. With `ownSysfs` the thread also gets a
// private mount namespace with the namespace's own /sys, so that
// /sys/class/net describes the namespace's interfaces.
::testing::AssertionResult InNetNs(const NetNs& ns, const std::function<void()>& fn,
                                   bool ownSysfs = false);

// A process started inside a namespace; ended (SIGTERM, then SIGKILL) and
// reaped by the destructor.
class Child {
 public:
  Child(const NetNs& ns, const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
};

// Runs argv to completion inside `ns`; returns its standard output, and its
// exit status through `status`.
std::string RunIn(const NetNs& ns, const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace capture::testing
