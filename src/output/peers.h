// The destinations the sink has connected to, as it connects: the agent's
// own delivery connections, which the flow handler leaves out when the
// collector is named by host name (its addresses are known only then).
//
// Threads: Note on the writer thread, Contains on the handler threads;
// both take a short lock, and Contains none while nothing was noted.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "net/ip.h"

namespace output {

class ConnectedPeers {
 public:
  // Remembers addr:port (IPv4-mapped addresses unmapped); at most kMax of
  // them, the oldest forgotten first.
  void Note(const net::IPAddr& addr, uint16_t port);
  // The same from a socket address (IPv4 or IPv6; others are passed over):
  // called before connecting, so that the kernel's report of the connection
  // can never come first.
  void Note(const sockaddr* sa);
  bool Contains(const net::IPAddr& addr, uint16_t port) const;

  static constexpr size_t kMax = 16;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<net::IPAddr, uint16_t>> peers_;
  std::atomic<size_t> count_{0};
};

}  // namespace output
