// Attribution on the real kernel: processes in test-made cgroups named like
// systemd units open TCP and UDP sockets over IPv4 and IPv6 loopback in a
// private network namespace; every lookup must name the right unit and uid,
// or nothing. Needs root and a writable cgroup v2 mount.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "attrib/attributor.h"
#include "attrib/batch_lookup.h"
#include "attrib/kernel_util.h"

namespace attrib {
namespace {

using testing::BatchLookup;
using testing::Child;
using testing::InFreshNetns;
using testing::Report;
using testing::TestCgroups;
using testing::WaitRelease;

// Clients run under this uid while servers keep uid 0, so a lookup that mixes up the two ends
// shows in the uid as well as in the unit.
constexpr int kNobody = 65534;

// Port 0 is for bind, which then picks a free port. Both branches set *len to the size of the
// family's own address type, since the kernel is given that and not the larger storage size.
sockaddr_storage Loopback(int family, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    *len = sizeof *a;
  }
  return ss;
}

// Reads back the port the kernel chose at bind or connect, in host byte order as Tuple expects it.
// Call it in a child only: on failure it ends the whole process.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) _exit(97);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Child-side socket helpers: any failure ends the child with a code the
// parent sees as a missing report.
int Bound(int family, int type) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage a = Loopback(family, 0, &len);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(92);
  return fd;
}

// A TCP connect returns once the handshake is done, which the listener's backlog allows even
// before accept. A UDP connect sends nothing; it fixes the peer and picks the local port. The
// caller never has to close the descriptor: it lives as long as the child.
int Connected(int family, int type, uint16_t port) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage a = Loopback(family, port, &len);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(93);
  return fd;
}

// A server: a TCP listener and a UDP socket, ports reported in that order;
// accepts (and keeps) connections until released.
void ServerBody(int family, int report, int release) {
  const int l = Bound(family, SOCK_STREAM);
  // Listening comes before the first report, so a parent that has read the port can let clients
  // connect at once.
  if (listen(l, 64) != 0) _exit(94);
  const int u = Bound(family, SOCK_DGRAM);
  Report(report, LocalPort(l));
  Report(report, LocalPort(u));
  for (;;) {
    pollfd p[2] = {{l, POLLIN, 0}, {release, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // The parent never writes to the release pipe, it closes its end. That raises POLLHUP rather
    // than POLLIN, so any event at all means it is time to leave.
    if (p[1].revents) _exit(0);
    // The accepted descriptor is dropped without closing it, which keeps the server's end of the
    // connection established until the child exits.
    if (p[0].revents & POLLIN) (void)accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  }
}

// The tuple is seen from the socket whose owner is wanted: its own port comes first. For a client
// on port 40000 and a server on 5000, (40000, 5000) asks for the client's end and (5000, 40000)
// for the server's.
Tuple Loop(int family, uint8_t proto, uint16_t local, uint16_t remote) {
  Tuple t;
  t.family = static_cast<uint8_t>(family);
  t.proto = proto;
  t.localPort = local;
  t.remotePort = remote;
  if (family == AF_INET) {
    t.localAddr = {127, 0, 0, 1};
    t.remoteAddr = {127, 0, 0, 1};
  } else {
    t.localAddr[15] = 1;
    t.remoteAddr[15] = 1;
  }
  return t;
}

class AttribKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    auto mp = findCgroup2Mount();
    if (!mp) GTEST_SKIP() << "no cgroup v2 here: " << mp.error().text();
    root_ = *mp;
    auto cg = TestCgroups::Create(root_);
    if (!cg) GTEST_SKIP() << "cgroup v2 at " << root_ << " is not writable: " << cg.error().text();
    cgroups_.emplace(std::move(*cg));
    auto a = cgroups_->Add("fwtest-a.service");
    auto b = cgroups_->Add("fwtest-b.service");
    ASSERT_TRUE(a && b);
    dirA_ = *a;
    dirB_ = *b;
  }

  std::unique_ptr<Attributor> OpenAttributor() {
    Attributor::Options o;
    o.Cgroup.Root = root_;
    o.Cgroup.MinWalkInterval = std::chrono::milliseconds(0);
    auto a = Attributor::Open(o);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? std::move(*a) : nullptr;
  }

  // On cgroup v2 the inode number of a cgroup's directory is its id, which gives the tests an
  // expected cgroupId that doesn't come from the code under test. 0 means the directory could not
  // be read.
  static uint64_t Ino(const std::string& dir) {
    struct stat st{};
    return stat(dir.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string root_, dirA_, dirB_;
  // Stays empty when SetUp skips before the slice exists, so there is then nothing to remove.
  std::optional<TestCgroups> cgroups_;
};

TEST_F(AttribKernel, NamesUnitAndUidForTcpAndUdpBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    ASSERT_TRUE(InFreshNetns([&] {
      auto at = OpenAttributor();
      ASSERT_TRUE(at);
      auto a = Child::Spawn(dirA_, -1, [family](int r, int rel) { ServerBody(family, r, rel); });
      ASSERT_TRUE(a);
      auto tcpPort = a->Read();
      auto udpPort = a->Read();
      ASSERT_TRUE(tcpPort && udpPort) << "server did not start";
      const uint16_t tp = static_cast<uint16_t>(*tcpPort), up = static_cast<uint16_t>(*udpPort);

      auto b = Child::Spawn(dirB_, kNobody, [&](int r, int) {
        Report(r, LocalPort(Connected(family, SOCK_STREAM, tp)));
        const int cu = Connected(family, SOCK_DGRAM, up);
        if (send(cu, "q", 1, 0) != 1) _exit(95);
        Report(r, LocalPort(cu));
        // Like a resolver that never connects: sendto from a bound socket.
        const int uu = Bound(family, SOCK_DGRAM);
        socklen_t len;
        sockaddr_storage dst = Loopback(family, up, &len);
        if (sendto(uu, "q", 1, 0, reinterpret_cast<sockaddr*>(&dst), len) != 1) _exit(96);
        Report(r, LocalPort(uu));
      });
      ASSERT_TRUE(b);
      auto bt = b->Read(), bu = b->Read(), bq = b->Read();
      ASSERT_TRUE(bt && bu && bq) << "client did not connect";
      const uint16_t btp = static_cast<uint16_t>(*bt), bup = static_cast<uint16_t>(*bu),
                     bqp = static_cast<uint16_t>(*bq);

      const Owner ownerA{"fwtest-a.service", 0, Ino(dirA_)};
      const Owner ownerB{"fwtest-b.service", kNobody, Ino(dirB_)};
      struct Case {
        const char* name;
        Tuple t;
        Direction dir;
        std::optional<Owner> want;
      } cases[] = {
          {"tcp outbound", Loop(family, IPPROTO_TCP, btp, tp), Direction::kOutbound, ownerB},
          {"tcp inbound", Loop(family, IPPROTO_TCP, tp, btp), Direction::kInbound, ownerA},
          {"udp outbound connected", Loop(family, IPPROTO_UDP, bup, up), Direction::kOutbound, ownerB},
          {"udp inbound", Loop(family, IPPROTO_UDP, up, bup), Direction::kInbound, ownerA},
          {"udp outbound unconnected", Loop(family, IPPROTO_UDP, bqp, up), Direction::kOutbound,
           ownerB},
          // Only the listener matches: it owns inbound connections only.
          {"tcp inbound listener", Loop(family, IPPROTO_TCP, tp, 9), Direction::kInbound, ownerA},
          {"tcp outbound never a listener", Loop(family, IPPROTO_TCP, tp, 9), Direction::kOutbound,
           std::nullopt},
          {"tcp nothing", Loop(family, IPPROTO_TCP, 9, btp), Direction::kInbound, std::nullopt},
          {"udp nothing", Loop(family, IPPROTO_UDP, 9, up), Direction::kOutbound, std::nullopt},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(at->Lookup(c.t, c.dir), c.want);
      }
      // The same in one batch.
      CgroupResolver::Options cg;
      cg.Root = root_;
      cg.MinWalkInterval = std::chrono::milliseconds(0);
      auto batch = BatchLookup::Open(SockDiag::Options{}, cg);
      ASSERT_TRUE(batch) << batch.error().text();
      std::vector<BatchLookup::Query> qs;
      for (const auto& c : cases) qs.push_back({c.t, c.dir});
      std::vector<std::optional<Owner>> got(qs.size());
      batch->LookupMany(qs, got);
      for (size_t i = 0; i < qs.size(); i++) {
        SCOPED_TRACE(std::string("batch ") + cases[i].name);
        EXPECT_EQ(got[i], cases[i].want);
      }
      const Counters bc = batch->counters();
      EXPECT_EQ(bc.errors, 0u);
      EXPECT_EQ(bc.unresolved, 0u);
      EXPECT_EQ(bc.lookups, bc.hits + bc.misses);
      EXPECT_EQ(bc.misses, 3u);

      // DNS queries from this host: by the query's tuple and by its port.
      EXPECT_EQ(at->LookupQuery(Loop(family, IPPROTO_UDP, bqp, up)), ownerB);
      EXPECT_EQ(at->LookupUDPPort(static_cast<uint8_t>(family), bqp), ownerB);
      EXPECT_EQ(at->LookupUDPPort(static_cast<uint8_t>(family), 9), std::nullopt);

      // The owner stays with the connection until forgotten.
      const Tuple out = Loop(family, IPPROTO_TCP, btp, tp);
      EXPECT_EQ(at->Cached(out), ownerB);
      at->Forget(out);
      EXPECT_EQ(at->Cached(out), std::nullopt);
      // A miss drops what an earlier lookup kept.
      const Tuple gone = Loop(family, IPPROTO_UDP, bup, up);
      EXPECT_EQ(at->Cached(gone), ownerB);
      b->Release();
      EXPECT_EQ(at->Lookup(gone, Direction::kOutbound), std::nullopt);
      EXPECT_EQ(at->Cached(gone), std::nullopt);

      const Counters c = at->counters();
      EXPECT_EQ(c.errors, 0u);
      EXPECT_EQ(c.unresolved, 0u);
      EXPECT_EQ(c.lookups, c.hits + c.misses);
      // Eight misses in all: five one by one, three in the batch.
      EXPECT_EQ(c.misses + bc.misses, 8u);
      EXPECT_EQ(c.misses, 5u);
      EXPECT_EQ(c.cacheHits, 2u);
    }));
  }
}

TEST_F(AttribKernel, ShortLivedClientsAttributedOrMissedNeverWrong) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    ASSERT_TRUE(InFreshNetns([&] {
      auto at = OpenAttributor();
      ASSERT_TRUE(at);
      auto a = Child::Spawn(dirA_, -1, [family](int r, int rel) { ServerBody(family, r, rel); });
      ASSERT_TRUE(a);
      auto tcpPort = a->Read();
      auto udpPort = a->Read();
      ASSERT_TRUE(tcpPort && udpPort);
      const uint16_t tp = static_cast<uint16_t>(*tcpPort), up = static_cast<uint16_t>(*udpPort);
      const Owner ownerA{"fwtest-a.service", 0, Ino(dirA_)};
      const Owner ownerB{"fwtest-b.service", kNobody, Ino(dirB_)};

      // Connect and leave at once: whatever the kernel still has must name
      // the client (or the server for its own end), never anything else.
      int hits = 0, misses = 0;
      // Each round makes three lookups, so hits and misses add up to 60 for each family. How they
      // divide depends on timing, and therefore only the owner of a hit is checked.
      for (int i = 0; i < 20; i++) {
        auto b = Child::Spawn(dirB_, kNobody, [&](int r, int) {
          const int t = Connected(family, SOCK_STREAM, tp);
          const int u = Connected(family, SOCK_DGRAM, up);
          if (send(u, "q", 1, 0) != 1) _exit(95);
          Report(r, LocalPort(t));
          Report(r, LocalPort(u));
          // Leaves before Spawn would wait for the release, which closes both sockets at once. The
          // two reports are already in the pipe and stay readable after the exit.
          _exit(0);
        });
        ASSERT_TRUE(b);
        auto bt = b->Read(), bu = b->Read();
        ASSERT_TRUE(bt && bu);
        const uint16_t btp = static_cast<uint16_t>(*bt), bup = static_cast<uint16_t>(*bu);
        for (auto [t, dir, owner] :
             {std::tuple{Loop(family, IPPROTO_TCP, btp, tp), Direction::kOutbound, ownerB},
              std::tuple{Loop(family, IPPROTO_UDP, bup, up), Direction::kOutbound, ownerB},
              std::tuple{Loop(family, IPPROTO_TCP, tp, btp), Direction::kInbound, ownerA}}) {
          const auto got = at->Lookup(t, dir);
          if (got) {
            EXPECT_EQ(*got, owner);
            hits++;
          } else {
            misses++;
          }
        }
        b->Release();
      }
      std::printf("short-lived: %d attributed, %d missed\n", hits, misses);
      // Has to be compared before the second half of the test makes lookups of its own on the same
      // Attributor.
      EXPECT_EQ(at->counters().misses, static_cast<uint64_t>(misses));

      // Clients that live at least 10 ms: every one attributed.
      std::vector<Child> live;
      std::vector<uint16_t> ports;
      for (int i = 0; i < 20; i++) {
        auto b = Child::Spawn(dirB_, kNobody, [&](int r, int) {
          Report(r, LocalPort(Connected(family, SOCK_STREAM, tp)));
        });
        ASSERT_TRUE(b);
        auto p = b->Read();
        ASSERT_TRUE(p);
        ports.push_back(static_cast<uint16_t>(*p));
        // Without the move, the Child would be destroyed at the end of this iteration and its
        // client released before the lookups.
        live.push_back(std::move(*b));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (uint16_t p : ports) {
        EXPECT_EQ(at->Lookup(Loop(family, IPPROTO_TCP, p, tp), Direction::kOutbound), ownerB);
        EXPECT_EQ(at->Lookup(Loop(family, IPPROTO_TCP, tp, p), Direction::kInbound), ownerA);
      }
    }));
  }
}

TEST_F(AttribKernel, RecreatedCgroupIsNamedByItsNewId) {
  ASSERT_TRUE(InFreshNetns([&] {
    auto at = OpenAttributor();
    ASSERT_TRUE(at);
    uint64_t firstId = 0;
    // Both rounds use the same path and unit name; only the cgroup behind them is replaced. An
    // owner remembered by name or path would carry the old id in round 1.
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      auto a = Child::Spawn(dirA_, -1, [](int r, int rel) { ServerBody(AF_INET, r, rel); });
      ASSERT_TRUE(a);
      auto tp = a->Read();
      auto up = a->Read();
      ASSERT_TRUE(tp && up);
      // Nothing is connected, so the listener has to answer for the made-up remote port 9.
      const auto owner = at->Lookup(Loop(AF_INET, IPPROTO_TCP, static_cast<uint16_t>(*tp), 9),
                                    Direction::kInbound);
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->unit, "fwtest-a.service");
      EXPECT_EQ(owner->cgroupId, Ino(dirA_));
      if (round == 0) {
        firstId = owner->cgroupId;
        // The server must have exited before Remove, since a cgroup with a process in it can't be
        // removed.
        a->Release();
        ASSERT_TRUE(cgroups_->Remove("fwtest-a.service"));
        auto again = cgroups_->Add("fwtest-a.service");
        ASSERT_TRUE(again);
      } else {
        EXPECT_NE(owner->cgroupId, firstId);
      }
    }
    EXPECT_EQ(at->counters().unresolved, 0u);
  }));
}

// A server that closes first leaves its end of the connection in TIME_WAIT,
// which answers without an owner: an inbound lookup then names the
// listener's owner, an outbound one (the client's end, closed after) never
// names anyone but the client.
TEST_F(AttribKernel, InboundTimeWaitFallsBackToListener) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    ASSERT_TRUE(InFreshNetns([&] {
      auto at = OpenAttributor();
      ASSERT_TRUE(at);
      auto a = Child::Spawn(dirA_, -1, [family](int r, int release) {
        const int l = Bound(family, SOCK_STREAM);
        if (listen(l, 16) != 0) _exit(94);
        Report(r, LocalPort(l));
        for (;;) {
          pollfd p[2] = {{l, POLLIN, 0}, {release, POLLIN, 0}};
          if (poll(p, 2, -1) < 0) continue;
          if (p[1].revents) _exit(0);
          const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
          // Closing right after accept makes the server send the first FIN, and the end that
          // closes first is the one that goes through TIME_WAIT.
          if (c >= 0) close(c);
        }
      });
      ASSERT_TRUE(a);
      auto lp = a->Read();
      ASSERT_TRUE(lp);
      const uint16_t tp = static_cast<uint16_t>(*lp);
      auto b = Child::Spawn(dirB_, kNobody, [&](int r, int) {
        const int c = Connected(family, SOCK_STREAM, tp);
        Report(r, LocalPort(c));
        char buf[16];
        // The read returns 0 when the server's FIN arrives. Waiting for it ensures that the client
        // closes second.
        while (read(c, buf, sizeof buf) > 0) {
        }
        close(c);
        // The value carries nothing; its arrival tells the parent that the client's end is closed.
        Report(r, 1);
      });
      ASSERT_TRUE(b);
      auto bp = b->Read();
      auto closed = b->Read();
      ASSERT_TRUE(bp && closed);
      const uint16_t btp = static_cast<uint16_t>(*bp);
      // Let the last ACK land so the server's end is in TIME_WAIT.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const Owner ownerA{"fwtest-a.service", 0, Ino(dirA_)};
      const Owner ownerB{"fwtest-b.service", kNobody, Ino(dirB_)};
      EXPECT_EQ(at->Lookup(Loop(family, IPPROTO_TCP, tp, btp), Direction::kInbound), ownerA);
      const auto out = at->Lookup(Loop(family, IPPROTO_TCP, btp, tp), Direction::kOutbound);
      // The client's end may already be gone, so a miss is accepted here and a wrong owner is not.
      if (out) {
        EXPECT_EQ(*out, ownerB);
      }
    }));
  }
}

// The flow path, the DNS path and counter readers share one Attributor.
TEST_F(AttribKernel, SharedAcrossThreads) {
  ASSERT_TRUE(InFreshNetns([&] {
    auto at = OpenAttributor();
    ASSERT_TRUE(at);
    auto a = Child::Spawn(dirA_, -1, [](int r, int rel) { ServerBody(AF_INET, r, rel); });
    ASSERT_TRUE(a);
    auto tcpPort = a->Read();
    auto udpPort = a->Read();
    ASSERT_TRUE(tcpPort && udpPort);
    const uint16_t tp = static_cast<uint16_t>(*tcpPort), up = static_cast<uint16_t>(*udpPort);
    constexpr int kConns = 16;
    auto b = Child::Spawn(dirB_, kNobody, [&](int r, int) {
      for (int i = 0; i < kConns; i++) Report(r, LocalPort(Connected(AF_INET, SOCK_STREAM, tp)));
      Report(r, LocalPort(Connected(AF_INET, SOCK_DGRAM, up)));
    });
    ASSERT_TRUE(b);
    std::vector<uint16_t> ports;
    // Reads 17 ports: indexes 0 to 15 are the TCP connections and ports[kConns], index 16, is the
    // UDP socket.
    for (int i = 0; i <= kConns; i++) {
      auto p = b->Read();
      ASSERT_TRUE(p);
      ports.push_back(static_cast<uint16_t>(*p));
    }
    const Owner ownerB{"fwtest-b.service", kNobody, Ino(dirB_)};
    std::atomic<int> wrong{0};
    auto check = [&](const std::optional<Owner>& o) {
      // An empty answer is not wrong here, because Cached may run just after a Forget. Missed
      // lookups show up in the hit count at the end.
      if (o && *o != ownerB) wrong++;
    };
    {
      // The threads inherit this thread's network namespace. They are joined when the vector goes
      // out of scope, so the counters below are final.
      std::vector<std::jthread> ts;
      ts.emplace_back([&] {
        for (int i = 0; i < 300; i++) {
          const Tuple t = Loop(AF_INET, IPPROTO_TCP, ports[i % kConns], tp);
          check(at->Lookup(t, Direction::kOutbound));
          // Forgetting every third tuple makes the cache change while the third thread reads it.
          if (i % 3 == 0) at->Forget(t);
        }
      });
      ts.emplace_back([&] {
        for (int i = 0; i < 300; i++) {
          check(at->LookupQuery(Loop(AF_INET, IPPROTO_UDP, ports[kConns], up)));
        }
      });
      ts.emplace_back([&] {
        for (int i = 0; i < 300; i++) {
          check(at->Cached(Loop(AF_INET, IPPROTO_TCP, ports[i % kConns], tp)));
          (void)at->counters();
        }
      });
    }
    EXPECT_EQ(wrong.load(), 0);
    const Counters c = at->counters();
    // 300 from Lookup and 300 from LookupQuery; Cached calls are not lookups. All must hit, as the
    // client stays alive throughout.
    EXPECT_EQ(c.lookups, 600u);
    EXPECT_EQ(c.hits, 600u);
    EXPECT_EQ(c.errors, 0u);
  }));
}

}  // namespace
}  // namespace attrib
