// Throw-away network namespaces for tests and load harnesses that need the
// real kernel: created with unique names, removed by their destructor (so
// also when a test fails), and a way to run code inside one.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace flows::testing {

// Runs argv (searched in PATH) to completion; output goes to /dev/null
// unless `quiet` is false. Returns the exit status, or -1 when it could
// not be started.
int RunCommand(const std::vector<std::string>& argv, bool quiet = true);

class Netns {
 public:
  // "fw<tag><pid>_<n>", unique across processes and within one.
  static base::Result<Netns> Create(const std::string& tag);
  Netns() = default;
  Netns(Netns&& o) noexcept : name_(std::exchange(o.name_, {})) {}
  Netns& operator=(Netns&&) = delete;
  ~Netns();

  const std::string& name() const { return name_; }

  // `ip netns exec <name> argv...`; returns the exit status.
  int Exec(const std::vector<std::string>& argv, bool quiet = true) const;
  // Brings lo up, adds an nftables rule so connections are tracked in
  // both directions, turns accounting on.
  [[nodiscard]] base::Status EnableConntrack() const;

 private:
  explicit Netns(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

// Links `a` and `b` by a veth pair, both ends named eth0 and up, with the
// given addresses (CIDR). No interface ever appears in the caller's namespace.
[[nodiscard]] base::Status LinkPair(const Netns& a, const std::string& addrA, const Netns& b,
                                    const std::string& addrB);

// Moves the calling thread into the namespace (threads it then starts
// inherit it). For threads dedicated to the namespace.
[[nodiscard]] base::Status EnterNetns(const std::string& name);

// Runs fn() on a new thread inside the namespace and waits for it.
template <class F>
void RunInNetns(const std::string& name, F&& fn) {
  std::thread t([&] {
    if (EnterNetns(name)) fn();
  });
  t.join();
}

}  // namespace flows::testing
