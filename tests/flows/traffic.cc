/*
 * Drives real TCP, UDP and ICMP sockets through RunInNetns so that each exchange crosses the
 * kernel of a named namespace. Results come back through variables captured by reference, and an
 * early return from a lambda leaves the success flag false. Servers bind to port 0, and the port
 * the kernel picked is read back before the client uses it. TcpExchange alone needs two sides at
 * once, so its server has its own thread and passes the port over a promise.
 */
#include "flows/traffic.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "flows/netns_util.h"

namespace flows::testing {
namespace {

sockaddr_in V4(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// Returns 0 on failure, which callers can tell apart because a bound socket never has port 0.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Bounds blocking calls in both directions, so a lost packet makes a read or write fail instead of
// hanging the test.
void SetTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, size_t n) {
  std::vector<char> buf(n, 'x');
  size_t off = 0;
  while (off < n) {
    const ssize_t w = write(fd, buf.data() + off, n - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads until `n` bytes came, or until end of stream when n is 0.
size_t ReadSome(int fd, size_t n) {
  char buf[16384];
  size_t got = 0;
  while (n == 0 || got < n) {
    const ssize_t r = read(fd, buf, sizeof buf);
    // A timeout or error stops the count just as end of stream does, so callers compare the total
    // with what they expected.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Internet checksum over big-endian 16-bit words, with an odd last byte taken as the high half of
// a word. Carries above 16 bits are added back in before the complement.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Ports TcpExchange(const std::string& serverNs, const std::string& serverAddr,
                  const std::string& clientNs, size_t up, size_t down) {
  Ports out;
  std::promise<uint16_t> port;
  std::future<uint16_t> portF = port.get_future();
  bool serverOk = false;
  bool portSet = false;
  std::thread server([&] {
    RunInNetns(serverNs, [&] {
      base::UniqueFd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = V4(serverAddr, 0);
      if (!l || bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          listen(l.get(), 1) != 0) {
        return;
      }
      // Published only after listen succeeded, so the client's connect can complete even before
      // accept runs.
      portSet = true;
      port.set_value(LocalPort(l.get()));
      pollfd pfd{l.get(), POLLIN, 0};
      // Accept has no timeout of its own; without this limit a client that never connects would
      // block the join below forever.
      if (poll(&pfd, 1, 10000) != 1) return;
      base::UniqueFd c(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      SetTimeout(c.get(), 10);
      serverOk = ReadSome(c.get(), up) == up && WriteAll(c.get(), down);
    });
    // The promise must be set exactly once: a second set_value throws, and none would leave
    // portF.get() waiting. Port 0 tells the caller to skip the client.
    if (!portSet) port.set_value(0);
  });
  out.server = portF.get();
  if (out.server != 0) {
    RunInNetns(clientNs, [&] {
      base::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      SetTimeout(c.get(), 10);
      sockaddr_in sa = V4(serverAddr, out.server);
      if (connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      out.client = LocalPort(c.get());
      if (!WriteAll(c.get(), up)) return;
      // Reads to end of stream, which comes when the server's socket closes, so surplus bytes fail
      // the comparison too.
      out.ok = ReadSome(c.get(), 0) == down;
    });
  }
  // serverOk may only be read after the join, as the server thread writes it.
  server.join();
  out.ok = out.ok && serverOk;
  return out;
}

Ports UdpExchange(const std::string& ns, size_t up, size_t down) {
  Ports out;
  RunInNetns(ns, [&] {
    base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    base::UniqueFd c(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = V4("127.0.0.1", 0);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    out.server = LocalPort(s.get());
    SetTimeout(s.get(), 5);
    SetTimeout(c.get(), 5);
    sa.sin_port = htons(out.server);
    // The spare byte exposes an oversized datagram: with 100 expected, 101 would be received
    // rather than cut to a matching 100.
    std::vector<char> buf(std::max(up, down) + 1, 'u');
    if (sendto(c.get(), buf.data(), up, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return;
    }
    // The client is never bound explicitly; its port exists only once the first sendto has
    // assigned one.
    out.client = LocalPort(c.get());
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (recvfrom(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl) !=
        static_cast<ssize_t>(up)) {
      return;
    }
    if (sendto(s.get(), buf.data(), down, 0, reinterpret_cast<sockaddr*>(&from), fl) < 0) return;
    out.ok = recv(c.get(), buf.data(), buf.size(), 0) == static_cast<ssize_t>(down);
  });
  return out;
}

bool IcmpEcho(const std::string& ns, bool v6) {
  bool ok = false;
  RunInNetns(ns, [&] {
    const int proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    base::UniqueFd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto));
    if (!s) return;
    SetTimeout(s.get(), 5);
    uint8_t pkt[64] = {};
    pkt[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    pkt[4] = 0x12;  // identifier
    pkt[5] = 0x34;
    pkt[7] = 1;  // sequence
    if (!v6) {
      // ICMPv6 checksums are filled in by the kernel; ICMP ones are ours.
      const uint16_t sum = Checksum(pkt, sizeof pkt);
      // Summed while these two bytes were still zero. For IPv4 the words 0x0800, 0x1234 and 0x0001
      // add up to 0x1a35, so 0xe5ca is stored.
      pkt[2] = uint8_t(sum >> 8);
      pkt[3] = uint8_t(sum);
    }
    ssize_t sent;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sent = sendto(s.get(), pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa = V4("127.0.0.1", 0);
      sent = sendto(s.get(), pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (sent != sizeof pkt) return;
    // The raw socket sees our own request too; wait for the reply.
    uint8_t buf[256];
    for (int i = 0; i < 4 && !ok; i++) {
      const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      // IPv4 raw sockets deliver the IP header, whose low nibble gives its length in 4-byte words
      // (5 means 20 bytes); IPv6 ones start at the ICMPv6 message.
      const uint8_t* icmp = v6 ? buf : buf + (buf[0] & 0x0f) * 4;
      ok = icmp[0] == (v6 ? uint8_t{ICMP6_ECHO_REPLY} : uint8_t{ICMP_ECHOREPLY});
    }
  });
  return ok;
}

// Nobody needs to listen on these ports: the socket stays unconnected, so port-unreachable replies
// do not make later sends fail.
bool UdpBurst(const std::string& ns, uint16_t firstPort, int count) {
  bool ok = false;
  RunInNetns(ns, [&] {
    base::UniqueFd c(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!c) return;
    const char b = 'b';
    for (int i = 0; i < count; i++) {
      sockaddr_in sa = V4("127.0.0.1", static_cast<uint16_t>(firstPort + i));
      if (sendto(c.get(), &b, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 1) return;
    }
    ok = true;
  });
  return ok;
}

}  // namespace flows::testing
