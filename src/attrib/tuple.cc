/*
 * Normalises a connection's two endpoints into a lookup key and hashes such keys, reading only as
 * many address bytes as the family uses.
 */
#include "attrib/tuple.h"

namespace attrib {

Tuple Tuple::From(uint8_t proto, const net::IPAddr& local, uint16_t localPort,
                  const net::IPAddr& remote, uint16_t remotePort) {
  Tuple t;
  t.proto = proto;
  t.localPort = localPort;
  t.remotePort = remotePort;
  const net::IPAddr l = local.Unmap();
  const net::IPAddr r = remote.Unmap();
  // Ports and protocol are already set here, so a rejected key keeps them while both addresses
  // stay zero.
  if (!l.valid() || l.family() != r.family()) {
    t.family = AF_UNSPEC;
    return t;
  }
  t.family = l.Is4() ? AF_INET : AF_INET6;
  // Bytes past an IPv4 address keep their zero initialisers; equality compares all sixteen, so
  // stray ones would split equal keys.
  std::memcpy(t.localAddr.data(), l.bytes(), l.size());
  std::memcpy(t.remoteAddr.data(), r.bytes(), r.size());
  return t;
}

size_t TupleHash::operator()(const Tuple& t) const noexcept {
  // FNV-1a over the fields; the struct has no padding but hashing fields
  // keeps that an implementation detail.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  const uint8_t head[6] = {t.family,
                           t.proto,
                           static_cast<uint8_t>(t.localPort >> 8),
                           static_cast<uint8_t>(t.localPort),
                           static_cast<uint8_t>(t.remotePort >> 8),
                           static_cast<uint8_t>(t.remotePort)};
  mix(head, sizeof head);
  // AF_UNSPEC also takes the four-byte branch.
  const size_t n = t.family == AF_INET6 ? 16 : 4;
  mix(t.localAddr.data(), n);
  mix(t.remoteAddr.data(), n);
  return static_cast<size_t>(h);
}

}  // namespace attrib
