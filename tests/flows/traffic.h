// Small traffic generators for the kernel tests and the load harness. Each
// runs its sockets on threads inside the given namespaces and returns the
// ports it used, so the resulting conntrack events can be told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flows::testing {

struct Ports {
  uint16_t client = 0;
  uint16_t server = 0;
  bool ok = false;
};

// A TCP connection from `clientNs` to a listener on serverAddr in
// `serverNs`: the client sends `up` bytes, the server answers with `down`
// bytes once it has them all, then both close.
Ports TcpExchange(const std::string& serverNs, const std::string& serverAddr,
                  const std::string& clientNs, size_t up, size_t down);

// One UDP datagram of `up` payload bytes from 127.0.0.1 to a socket on
// 127.0.0.1 in `ns`, answered by one of `down` bytes.
Ports UdpExchange(const std::string& ns, size_t up, size_t down);

// One ICMP (or ICMPv6) echo request with 56 payload bytes to the loopback
// address in `ns`, waiting for the reply. False when it could not be sent
// or no reply came.
bool IcmpEcho(const std::string& ns, bool v6);

// `count` UDP datagrams from one socket to 127.0.0.1 ports firstPort... in
// `ns`: as many new connections, sent as fast as the kernel takes them.
bool UdpBurst(const std::string& ns, uint16_t firstPort, int count);

}  // namespace flows::testing
