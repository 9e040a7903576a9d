// Real-kernel fixtures for attribution tests: a private network namespace,
// cgroups made under the cgroup v2 mount, and child processes placed in
// them that open sockets.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace attrib::testing {

// Moves the calling thread into a fresh, anonymous network namespace and
// brings lo up there (for a thread, or a harness, dedicated to it).
[[nodiscard]] base::Status EnterFreshNetns();

// Runs fn() on a new thread inside a fresh, anonymous network namespace
// with lo up, and waits for it. The namespace has no name to clean up: it
// ends with the last thread, process and socket inside it (children forked
// from fn's thread are born in it). Fails when the namespace cannot be made.
[[nodiscard]] base::Status InFreshNetns(const std::function<void()>& fn);

// A slice directory with unit directories under the cgroup v2 mount,
// removed (children first) by the destructor. Processes must have left
// them by then.
class TestCgroups {
 public:
  // "<root>/fwtest-<pid>-<n>.slice". Errors when the mount is not writable.
  [[nodiscard]] static base::Result<TestCgroups> Create(const std::string& root);
  TestCgroups(TestCgroups&& o) noexcept;
  TestCgroups& operator=(TestCgroups&&) = delete;
  ~TestCgroups();

  // Makes "<slice>/<name>" and returns its full path.
  [[nodiscard]] base::Result<std::string> Add(const std::string& name);
  // Removes "<slice>/<name>" (it must be empty of processes).
  [[nodiscard]] base::Status Remove(const std::string& name);
  const std::string& slice() const { return slice_; }

 private:
  explicit TestCgroups(std::string slice) : slice_(std::move(slice)) {}
  std::string slice_;
  std::vector<std::string> units_;
};

// A forked child that joins a cgroup, optionally drops to a uid, runs
// `body` and then waits until released. Reports travel back on a pipe.
class Child {
 public:
  // body(report, release): write reports to `report`; return to wait for
  // the release (or call _exit itself to leave at once).
  using Body = std::function<void(int report, int release)>;

  // uid < 0 keeps root. The child exits with 90+ on a set-up failure.
  [[nodiscard]] static base::Result<Child> Spawn(const std::string& cgroupDir, int uid, Body body);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // releases, kills if needed, reaps

  // Reads one 32-bit report (waits up to 5 s).
  [[nodiscard]] base::Result<uint32_t> Read();
  // Lets the child exit and reaps it; returns its exit status.
  int Release();
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int report, int release) : pid_(pid), report_(report), release_(release) {}
  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
};

// Writes one 32-bit report (for child bodies).
void Report(int fd, uint32_t v);
// Blocks until the release pipe closes (for child bodies).
void WaitRelease(int release);

}  // namespace attrib::testing
