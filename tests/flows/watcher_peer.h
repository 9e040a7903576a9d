// Test access to a watcher without a kernel: one with no socket, whose
// conversion and address set work while `Run` fails, and a way to set its
// address set outright. For unit tests, benchmarks and fuzzing. Also the
// step of Close that leaves the conntrack groups, on its own.
#pragma once

#include <memory>
#include <unordered_set>
#include <utility>

#include "flows/conntrack.h"

namespace flows::testing {

class WatcherPeer {
 public:
  static std::unique_ptr<Watcher> Detached() {
    return std::unique_ptr<Watcher>(new Watcher(Watcher::Options{}));
  }
  static void ReplaceLocal(Watcher& w, std::unordered_set<net::IPAddr> addrs) {
    w.replaceLocal(std::move(addrs));
  }
  static void LeaveGroups(Watcher& w) { w.leaveGroups(); }
};

}  // namespace flows::testing
