// Packet-socket plumbing shared by the capture tests on the real kernel: a
// veth pair between two namespaces, raw sockets to write frames with, and
// receiving with a deadline.
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "capture/frames.h"
#include "capture/netns.h"
#include "capture/socket.h"

namespace capture::testing {

inline std::string MacText(const Mac& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return buf;
}

// Two namespaces joined by a veth pair, eth0 in each: A (kMacA) and B (kMacB).
// Jumbo MTU, so that frames above the filter's snap length can be sent.
class VethPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a.Ip("link add eth0 address " + MacText(kMacA) +
                   " mtu 9000 type veth peer name eth0 netns " + b.name() + " address " +
                   MacText(kMacB) + " mtu 9000"),
              0);
    ASSERT_EQ(a.Ip("link set eth0 up"), 0);
    ASSERT_EQ(b.Ip("link set eth0 up"), 0);
    ASSERT_TRUE(InNetNs(a, [&] {
      ifA = static_cast<int>(if_nametoindex("eth0"));
      sendA.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    }));
    ASSERT_TRUE(InNetNs(b, [&] {
      ifB = static_cast<int>(if_nametoindex("eth0"));
      sendB.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    }));
    ASSERT_GT(ifA, 0);
    ASSERT_GT(ifB, 0);
    ASSERT_TRUE(sendA.valid() && sendB.valid());
  }

  // Writes a whole frame (Ethernet header included) out of A's or B's eth0.
  static ::testing::AssertionResult Send(const base::UniqueFd& fd, int ifindex,
                                         const Bytes& frame) {
    sockaddr_ll to;
    std::memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.data(), 6);
    const ssize_t n = ::sendto(fd.get(), frame.data(), frame.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n != static_cast<ssize_t>(frame.size())) {
      return ::testing::AssertionFailure() << "sendto: " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult SendA(const Bytes& f) { return Send(sendA, ifA, f); }
  ::testing::AssertionResult SendB(const Bytes& f) { return Send(sendB, ifB, f); }

  NetNs a, b;
  int ifA = 0, ifB = 0;
  base::UniqueFd sendA, sendB;
};

// One frame from `fd`, or nothing after `timeoutMs`.
inline std::optional<Bytes> RecvFrame(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  Bytes buf(16384);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Test name suffixes for the two ways of reading a socket.
inline std::string ModeName(const ::testing::TestParamInfo<ReadMode>& p) {
  return p.param == ReadMode::kRing ? "Ring" : "Receive";
}
inline const auto kBothModes = ::testing::Values(ReadMode::kRing, ReadMode::kReceive);

inline bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Overwrites a frame's link-layer addresses.
inline Bytes WithMacs(Bytes f, const Mac& dst, const Mac& src) {
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  return f;
}

}  // namespace capture::testing
