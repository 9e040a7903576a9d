// The local end of a TCP or UDP connection as socket lookups key it.
//
// `Tuple` is a plain value (no heap, trivially copyable, hashable): the
// host's own address and port, the peer's, the address family and the
// transport protocol. Safe to copy between threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "net/ip.h"

namespace attrib {

struct Tuple {
  uint8_t family = AF_INET;     // AF_INET or AF_INET6
  uint8_t proto = IPPROTO_TCP;  // IPPROTO_TCP or IPPROTO_UDP
  uint16_t localPort = 0;       // host order
  uint16_t remotePort = 0;      // host order
  // Network-order address bytes; IPv4 uses the first four.
  std::array<uint8_t, 16> localAddr{};
  std::array<uint8_t, 16> remoteAddr{};

  // From the agent's address values. An IPv4-mapped IPv6 address becomes
  // plain IPv4 (the kernel finds dual-stack sockets through their IPv4
  // form); when the two addresses then differ in family, or either is
  // invalid, the result has family AF_UNSPEC, which no lookup matches.
  static Tuple From(uint8_t proto, const net::IPAddr& local, uint16_t localPort,
                    const net::IPAddr& remote, uint16_t remotePort);

  bool operator==(const Tuple&) const = default;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const noexcept;
};

}  // namespace attrib
