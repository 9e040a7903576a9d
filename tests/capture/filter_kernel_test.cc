// The socket filter attached to real packet sockets: frames written on one end
// of a veth pair reach a filtered socket on the other end only when the
// filter accepts them.
#include <sched.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/fd.h"
#include "capture/bpf.h"
#include "capture/kernel_util.h"
#include "capture/socket.h"

namespace capture {
namespace {

using namespace capture::testing;

// A packet socket on `name` carrying the filter for `scope`, opened by the
// capture's own code, read through a ring or one receive at a time.
class Filtered {
 public:
  Filtered(const std::string& name, std::string_view scope, ReadMode mode,
           bool refuseTagged = false) {
    auto prog = dnsFilter(scope);
    EXPECT_TRUE(prog.has_value());
    if (!prog) return;
    if (refuseTagged) *prog = refusingVlanTagged(*prog);
    const sock_fprog fp = filterProg(*prog);
    auto s = openPacketSocket(name, fp, 4 << 20, mode);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (!s) return;
    sock_ = std::move(*s);
    EXPECT_EQ(sock_.ring.has_value(), mode == ReadMode::kRing) << sock_.note;
    while (Recv(0)) {
    }
  }
  bool ok() const { return sock_.fd.valid(); }

  // The next frame, or nothing after `timeoutMs`.
  std::optional<Bytes> Recv(int timeoutMs) {
    if (!sock_.ring) return RecvFrame(sock_.fd.get(), timeoutMs);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (queue_.empty() && sock_.ring->Next([&](std::span<const uint8_t> f) {
        queue_.emplace_back(f.begin(), f.end());
        return true;
      })) {
      }
      if (!queue_.empty()) {
        Bytes f = std::move(queue_.front());
        queue_.pop_front();
        return f;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{sock_.fd.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  PacketSocket sock_;
  std::deque<Bytes> queue_;
};

Bytes Tag(int i) { return Text("case-" + std::to_string(i) + "-tag"); }
Bytes Marker(int i) { return Text("mark-" + std::to_string(i) + "-tag"); }

class FilterOnKernel : public VethPair, public ::testing::WithParamInterface<ReadMode> {};

TEST_P(FilterOnKernel, AcceptsExactlyDNSOverUDP) {
  std::optional<Filtered> hostSock, allSock;
  ASSERT_TRUE(InNetNs(b, [&] {
    hostSock.emplace("eth0", "host", GetParam());
    allSock.emplace("eth0", "all", GetParam());
  }));
  ASSERT_TRUE(hostSock->ok() && allSock->ok());

  enum From { kFromA, kFromB };
  struct Case {
    const char* name;
    std::function<Bytes(Bytes tag)> frame;
    From from;
    bool host, all;
    size_t wantLen = 0;  // 0: the whole frame
    bool untagged = false;  // delivered without its 802.1Q tag
  };
  auto v4 = [](Udp u, V4 h = {}) { return V4UdpFrame(u, h); };
  const Bytes hiddenPorts = {0x00, 0x35, 0x00, 0x35};  // 53, 53 where a 20-byte header ends
  const std::vector<Case> cases = {
      {"IPv4 query to 53", [&](Bytes t) { return v4({.sport = 40000, .dport = 53, .payload = t}); },
       kFromA, true, true},
      {"IPv4 answer from 53",
       [&](Bytes t) { return v4({.sport = 53, .dport = 40000, .payload = t}); }, kFromA, true,
       true},
      {"mDNS 5353", [&](Bytes t) { return v4({.sport = 5353, .dport = 5353, .payload = t}); },
       kFromA, false, false},
      {"other UDP ports", [&](Bytes t) { return v4({.sport = 40000, .dport = 40001, .payload = t}); },
       kFromA, false, false},
      {"TCP to 53",
       [&](Bytes t) { return v4({.sport = 40000, .dport = 53, .payload = t}, {.proto = 6}); },
       kFromA, false, false},
      {"IPv4 options, to 53",
       [&](Bytes t) {
         return v4({.sport = 40000, .dport = 53, .payload = t}, {.options = {1, 1, 1, 1}});
       },
       kFromA, true, true},
      {"IPv4 options read as 53 by a fixed offset",
       [&](Bytes t) {
         return v4({.sport = 40000, .dport = 40001, .payload = t}, {.options = hiddenPorts});
       },
       kFromA, false, false},
      {"first fragment to 53",
       [&](Bytes t) {
         return v4({.dport = 53, .len = 1400, .payload = t}, {.flagsFrag = 0x2000});
       },
       kFromA, true, true},
      {"later fragment that looks like DNS",
       [&](Bytes t) { return v4({.dport = 53, .payload = t}, {.flagsFrag = 0x2000 | 185}); },
       kFromA, false, false},
      {"IPv6 query to 53", [&](Bytes t) { return V6UdpFrame({.dport = 53, .payload = t}); },
       kFromA, true, true},
      {"IPv6 answer from 53",
       [&](Bytes t) { return V6UdpFrame({.sport = 53, .dport = 40000, .payload = t}); }, kFromA,
       true, true},
      {"IPv6 hop-by-hop before UDP to 53",
       [&](Bytes t) {
         Bytes body = HopByHop(17);
         Append(body, UdpBytes({.dport = 53, .payload = t}));
         return Ethernet(kEthIPv6, IPv6({.nextHeader = 0}, body));
       },
       kFromA, false, false},
      {"IPv6 mDNS", [&](Bytes t) { return V6UdpFrame({.sport = 5353, .dport = 5353, .payload = t}); },
       kFromA, false, false},
      // On the way out the tag is still in the frame when the filter runs.
      {"802.1Q tagged, sent by B",
       [&](Bytes t) {
         Bytes body = {0x00, 0x05, 0x08, 0x00};
         Append(body, IPv4({}, UdpBytes({.dport = 53, .payload = t})));
         return Ethernet(kEthVLAN, body, kMacA, kMacB);
       },
       kFromB, false, false},
      // Received, the kernel moves the tag out of the frame before any packet
      // socket sees it, so the filter meets (and passes) a plain IPv4 frame.
      {"802.1Q tagged, received",
       [&](Bytes t) {
         Bytes body = {0x00, 0x05, 0x08, 0x00};
         Append(body, IPv4({}, UdpBytes({.dport = 53, .payload = t})));
         return Ethernet(kEthVLAN, body);
       },
       kFromA, true, true, 0, true},
      {"ARP", [&](Bytes t) { return Ethernet(kEthARP, t); }, kFromA, false, false},
      {"6000-byte jumbo frame cut to 4096",
       [&](Bytes t) {
         Bytes p = t;
         p.resize(6000 - 42, 'j');
         return v4({.dport = 53, .payload = p});
       },
       kFromA, true, true, kSnapLen},
      {"addressed to another host",
       [&](Bytes t) { return WithMacs(v4({.dport = 53, .payload = t}), kMacElsewhere, kMacA); },
       kFromA, false, true},
      {"broadcast", [&](Bytes t) { return WithMacs(v4({.dport = 53, .payload = t}), kMacBroadcast, kMacA); },
       kFromA, true, true},
      {"outgoing query from B",
       [&](Bytes t) { return WithMacs(v4({.dport = 53, .payload = t}), kMacA, kMacB); }, kFromB,
       true, true},
  };

  // The frames must arrive in the order they were sent, so that the marker
  // behind each case proves the case frame was dropped, not merely late: one
  // sending thread on one CPU keeps them on one receive queue.
  std::thread sender([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const Bytes frame = c.frame(Tag(static_cast<int>(i)));
      ASSERT_TRUE(c.from == kFromA ? SendA(frame) : SendB(frame));
      ASSERT_TRUE(SendA(V4UdpFrame({.dport = 53, .payload = Marker(static_cast<int>(i))})));
      struct {
        const char* scope;
        Filtered& sock;
        bool want;
      } socks[] = {{"host", *hostSock, c.host}, {"all", *allSock, c.all}};
      for (const auto& s : socks) {
        SCOPED_TRACE(s.scope);
        std::optional<Bytes> got;
        for (;;) {
          auto f = s.sock.Recv(3000);
          ASSERT_TRUE(f.has_value()) << "marker never arrived";
          if (Contains(*f, Marker(static_cast<int>(i)))) break;
          ASSERT_TRUE(Contains(*f, Tag(static_cast<int>(i)))) << "stray frame";
          got = std::move(f);
        }
        EXPECT_EQ(got.has_value(), s.want);
        if (got && s.want) {
          Bytes want(frame.begin(), frame.begin() + 12);
          want.insert(want.end(), frame.begin() + (c.untagged ? 16 : 12), frame.end());
          if (c.wantLen) want.resize(c.wantLen);
          EXPECT_EQ(*got, want);
        }
      }
    }
  });
  sender.join();
}

TEST_P(FilterOnKernel, LinkCarryingACapturedVlanLeavesItsFrames) {
  // The kernel takes the tag out of a received VLAN frame before the packet
  // sockets of the link below see it; the VLAN's own sockets see it next.
  // The link's socket then refuses exactly those frames, tagged on the wire.
  std::optional<Filtered> plain, carrier;
  ASSERT_TRUE(InNetNs(b, [&] {
    plain.emplace("eth0", "host", GetParam());
    carrier.emplace("eth0", "host", GetParam(), true);
  }));
  ASSERT_TRUE(plain->ok() && carrier->ok());
  Bytes body = {0x00, 0x05, 0x08, 0x00};  // VLAN 5, then IPv4
  Append(body, IPv4({}, UdpBytes({.dport = 53, .payload = Text("on-vlan")})));
  ASSERT_TRUE(SendA(Ethernet(kEthVLAN, body)));
  ASSERT_TRUE(SendA(V4UdpFrame({.dport = 53, .payload = Text("untagged")})));

  // `n` frames, and whatever else comes soon after, in sorted order.
  auto drain = [](Filtered& s, size_t n) {
    auto name = [](const Bytes& f) { return Contains(f, Text("on-vlan")) ? "on-vlan" : "untagged"; };
    std::vector<std::string> got;
    while (got.size() < n) {
      auto f = s.Recv(3000);
      if (!f) break;
      got.push_back(name(*f));
    }
    while (auto f = s.Recv(300)) got.push_back(name(*f));
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(drain(*plain, 2), (std::vector<std::string>{"on-vlan", "untagged"}));
  EXPECT_EQ(drain(*carrier, 1), (std::vector<std::string>{"untagged"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterOnKernel, kBothModes, ModeName);

}  // namespace
}  // namespace capture
