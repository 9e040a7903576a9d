// Attribution through the agent's handlers on the real kernel. Two network
// namespaces joined by a veth pair; in the agent's namespace a conntrack
// watcher feeds the flow handler, and processes placed in cgroups made by
// the test (named like systemd units) open TCP and UDP connections, both
// ways and over IPv4 and IPv6, and send DNS queries. Every event must name
// the right unit and uid; a process that connects and exits at once is
// named rightly or counted as a miss, never named wrongly. Needs root,
// iproute2, nftables, conntrack-tools and a writable cgroup v2 mount.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attribution.h"
#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agent/recording_queue.h"
#include "agg/aggregator.h"
#include "attrib/attributor.h"
#include "attrib/kernel_util.h"
#include "base/fd.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/wire_builder.h"
#include "flows/conntrack.h"
#include "flows/netns_util.h"

namespace agent {
namespace {

using attrib::testing::Child;
using attrib::testing::Report;
using attrib::testing::TestCgroups;
using namespace std::chrono_literals;

constexpr int kNobody = 65534;
constexpr int kShortUid = 4242;

using testing::RecordingQueue;

struct Family {
  const char* name;
  int af;
  const char* agentAddr;
  const char* peerAddr;
};
constexpr Family kV4{"IPv4", AF_INET, "198.51.100.1", "198.51.100.2"};
constexpr Family kV6{"IPv6", AF_INET6, "2001:db8:5::1", "2001:db8:5::2"};

sockaddr_storage Addr(int af, const char* text, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (af == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, text, &a->sin_addr) != 1) _exit(80);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, text, &a->sin6_addr) != 1) _exit(80);
    *len = sizeof *a;
  }
  return ss;
}

uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) _exit(81);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Child-side helpers: a failure ends the child, which the parent sees as a
// missing report.
int BoundTo(int af, int type, const char* addr) {
  const int fd = socket(af, type | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage a = Addr(af, addr, 0, &len);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(82);
  return fd;
}

int ConnectedTo(int af, int type, const char* addr, uint16_t port) {
  const int fd = socket(af, type | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage a = Addr(af, addr, port, &len);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(83);
  return fd;
}

// A TCP listener and a UDP socket on `addr`, ports reported in that order;
// accepts and keeps connections until released.
void ServerBody(int af, const char* addr, int report, int release) {
  const int l = BoundTo(af, SOCK_STREAM, addr);
  if (listen(l, 64) != 0) _exit(84);
  const int u = BoundTo(af, SOCK_DGRAM, addr);
  Report(report, PortOf(l));
  Report(report, PortOf(u));
  for (;;) {
    pollfd p[2] = {{l, POLLIN, 0}, {release, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) _exit(0);
    if (p[0].revents & POLLIN) (void)accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  }
}

// A client of a server's TCP and UDP ports: reports the local ports of a
// TCP connection, a connected UDP socket that sent one datagram, and (when
// `resolver`) an unconnected socket bound to the wildcard address that sent
// one datagram to port 53, as a stub resolver does.
void ClientBody(int af, const char* server, uint16_t tcp, uint16_t udp, bool resolver, int report) {
  Report(report, PortOf(ConnectedTo(af, SOCK_STREAM, server, tcp)));
  const int cu = ConnectedTo(af, SOCK_DGRAM, server, udp);
  if (send(cu, "u", 1, 0) != 1) _exit(85);
  Report(report, PortOf(cu));
  if (!resolver) return;
  const int q = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage any = Addr(af, af == AF_INET ? "0.0.0.0" : "::", 0, &len);
  if (q < 0 || bind(q, reinterpret_cast<sockaddr*>(&any), len) != 0) _exit(86);
  sockaddr_storage dst = Addr(af, server, 53, &len);
  if (sendto(q, "q", 1, 0, reinterpret_cast<sockaddr*>(&dst), len) != 1) _exit(87);
  Report(report, PortOf(q));
}

// A query for www.example.test A with recursion desired, or its answer.
std::vector<uint8_t> DnsMessage(bool response) {
  using namespace dnsparse::testing;
  return Cat({Header(7, response ? 0x8180 : 0x0100, 1, 0), Q(Name({"www", "example", "test"}), 1)});
}

class AttribAgentKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    auto mp = attrib::findCgroup2Mount();
    if (!mp) GTEST_SKIP() << "no cgroup v2 here: " << mp.error().text();
    root_ = *mp;
    auto cg = TestCgroups::Create(root_);
    if (!cg) GTEST_SKIP() << "cgroup v2 at " << root_ << " is not writable: " << cg.error().text();
    cgroups_.emplace(std::move(*cg));
    for (const char* unit : {"fwtest-web.service", "fwtest-cli.service", "fwtest-short.service",
                             "fwtest-peer.service"}) {
      auto d = cgroups_->Add(unit);
      ASSERT_TRUE(d) << d.error().text();
      dirs_[unit] = *d;
    }
    auto a = flows::testing::Netns::Create("atA");
    auto b = flows::testing::Netns::Create("atB");
    ASSERT_TRUE(a && b);
    nsA_.emplace(std::move(*a));
    nsB_.emplace(std::move(*b));
    ASSERT_TRUE(flows::testing::LinkPair(*nsA_, std::string(kV4.agentAddr) + "/24", *nsB_,
                                         std::string(kV4.peerAddr) + "/24"));
    ASSERT_EQ(nsA_->Exec({"ip", "-6", "addr", "add", std::string(kV6.agentAddr) + "/64", "dev",
                          "eth0", "nodad"}),
              0);
    ASSERT_EQ(nsB_->Exec({"ip", "-6", "addr", "add", std::string(kV6.peerAddr) + "/64", "dev",
                          "eth0", "nodad"}),
              0);
    ASSERT_TRUE(nsA_->EnableConntrack());

    auto c = config::LoadBytes(
        "host_name: h\noutput:\n  mode: stdout\naggregate:\n  enabled: false\n"
        "capture:\n  flows:\n    inbound: true\n    outbound: true\n");
    ASSERT_TRUE(c) << c.error().text();
    store_.emplace(std::make_shared<const config::Config>(std::move(*c)), "");
    StartAgent();
    ASSERT_TRUE(watcher_) << "watcher did not open in " << nsA_->name();
    ASSERT_TRUE(Sync()) << "no flow came through";
  }

  void TearDown() override {
    // Children first (they hold the cgroups), then the agent's thread.
    children_.clear();
    if (watcher_) watcher_->Close();
    if (agent_.joinable()) agent_.join();
  }

  // The agent's flow path, opened and run on a thread inside the agent's
  // namespace, as the service opens it at start.
  void StartAgent() {
    std::promise<void> opened;
    auto openedF = opened.get_future();
    agent_ = std::thread([this, &opened] {
      if (!flows::testing::EnterNetns(nsA_->name())) return opened.set_value();
      auto w = flows::Watcher::Open(flows::kReadBuffer);
      attrib::Attributor::Options ao;
      ao.Cgroup.Root = root_;
      ao.Cgroup.MinWalkInterval = 0ms;
      auto at = attrib::Attributor::Open(ao);
      if (!w || !at) return opened.set_value();
      watcher_ = std::move(*w);
      attribution_ = std::make_unique<Attribution>(
          std::move(*at), [w = watcher_.get()](const net::IPAddr& a) { return w->isLocal(a); });
      aggr_.emplace(1000, 30s);
      flows_.emplace(*store_, queue_, *aggr_, "t", true, attribution_.get());
      dns_.emplace(*store_, queue_, *aggr_, "t", attribution_.get());
      // As the service wires it: sockets looked up as the kernel reports
      // their connections.
      watcher_->setEarly([this](const flows::Flow& f) { flows_->onArrival(f); });
      opened.set_value();
      (void)watcher_->Run({}, [this](const flows::Flow& f) { flows_->onFlow(f); });
    });
    openedF.wait();
  }

  // Spawns a process in the unit's cgroup, in namespace `ns`. Forked from
  // the test's own thread, which steps into the namespace for the fork and
  // back: a child dies with the thread that forked it.
  Child* Spawn(const flows::testing::Netns& ns, const std::string& unit, int uid,
               Child::Body body) {
    std::optional<Child> c;
    base::UniqueFd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (home && flows::testing::EnterNetns(ns.name())) {
      auto r = Child::Spawn(dirs_.at(unit), uid, std::move(body));
      if (r) c.emplace(std::move(*r));
    }
    if (!home || setns(home.get(), CLONE_NEWNET) != 0) std::abort();  // never run on elsewhere
    if (!c) {
      ADD_FAILURE() << "could not spawn into " << unit;
      return nullptr;
    }
    children_.push_back(std::make_unique<Child>(std::move(*c)));
    return children_.back().get();
  }

  static uint16_t Port(Child* c) {
    if (c == nullptr) return 0;
    auto p = c->Read();
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? static_cast<uint16_t>(*p) : 0;
  }

  // Waits until `pred` holds for some event, up to 10 s.
  std::optional<event::Event> WaitFor(const std::function<bool(const event::Event&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (const event::Event& e : queue_.events()) {
        if (pred(e)) return e;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  static std::function<bool(const event::Event&)> Is(const char* op, const char* proto,
                                                    uint16_t srcPort, uint16_t dstPort) {
    return [=](const event::Event& e) {
      return e.operation == op && e.network_protocol == proto && e.ip_src_port == srcPort &&
             e.ip_dst_port == dstPort;
    };
  }

  // Probes from the agent's namespace until the watcher reports one.
  bool Sync() {
    for (int i = 0; i < 50; i++) {
      uint16_t port = 0;
      flows::testing::RunInNetns(nsA_->name(), [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t len;
        sockaddr_storage a = Addr(AF_INET, kV4.peerAddr, 9, &len);
        if (fd >= 0 && sendto(fd, "p", 1, 0, reinterpret_cast<sockaddr*>(&a), len) == 1) {
          port = PortOf(fd);
        }
        if (fd >= 0) close(fd);
      });
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (port != 0 && std::chrono::steady_clock::now() < until) {
        for (const event::Event& e : queue_.events()) {
          if (e.ip_src_port == port) return true;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    return false;
  }

  std::string root_;
  std::optional<TestCgroups> cgroups_;
  std::map<std::string, std::string> dirs_;
  std::optional<flows::testing::Netns> nsA_, nsB_;
  std::optional<ConfigStore> store_;
  RecordingQueue queue_;
  std::unique_ptr<flows::Watcher> watcher_;
  std::unique_ptr<Attribution> attribution_;
  std::optional<agg::Aggregator> aggr_;
  std::optional<FlowHandler> flows_;
  std::optional<DNSHandler> dns_;
  std::thread agent_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(AttribAgentKernel, EveryEventNamesItsUnitAndUid) {
  for (const Family& fam : {kV4, kV6}) {
    SCOPED_TRACE(fam.name);
    Child* peer = Spawn(*nsB_, "fwtest-peer.service", -1,
                        [&](int r, int rel) { ServerBody(fam.af, fam.peerAddr, r, rel); });
    const uint16_t peerTcp = Port(peer), peerUdp = Port(peer);
    Child* web = Spawn(*nsA_, "fwtest-web.service", -1,
                       [&](int r, int rel) { ServerBody(fam.af, fam.agentAddr, r, rel); });
    const uint16_t webTcp = Port(web), webUdp = Port(web);
    ASSERT_FALSE(HasFailure());

    // Outbound from the client unit, inbound from the peer to the web unit.
    Child* cli = Spawn(*nsA_, "fwtest-cli.service", kNobody, [&](int r, int) {
      ClientBody(fam.af, fam.peerAddr, peerTcp, peerUdp, true, r);
    });
    const uint16_t cliTcp = Port(cli), cliUdp = Port(cli), cliQuery = Port(cli);
    Child* in = Spawn(*nsB_, "fwtest-peer.service", -1, [&](int r, int) {
      ClientBody(fam.af, fam.agentAddr, webTcp, webUdp, false, r);
    });
    const uint16_t inTcp = Port(in), inUdp = Port(in);
    ASSERT_FALSE(HasFailure());

    struct Want {
      const char* name;
      std::function<bool(const event::Event&)> match;
      const char* unit;
      uint32_t uid;
    } wants[] = {
        {"tcp outbound", Is("network-connection", "TCP", cliTcp, peerTcp), "fwtest-cli.service",
         kNobody},
        {"udp outbound, connected", Is("network-connection", "UDP", cliUdp, peerUdp),
         "fwtest-cli.service", kNobody},
        {"udp outbound, unconnected", Is("network-connection", "UDP", cliQuery, 53),
         "fwtest-cli.service", kNobody},
        {"tcp inbound", Is("network-connection", "TCP", inTcp, webTcp), "fwtest-web.service", 0},
        {"udp inbound", Is("network-connection", "UDP", inUdp, webUdp), "fwtest-web.service", 0},
    };
    for (const Want& w : wants) {
      SCOPED_TRACE(w.name);
      auto e = WaitFor(w.match);
      ASSERT_TRUE(e) << "no event";
      EXPECT_EQ(e->process_unit, w.unit);
      EXPECT_EQ(e->process_uid, w.uid);
    }

    // DNS: the query as captured on its way out, its answer on the way in,
    // and another host's query, which has no socket here.
    const net::IPAddr agentIP = *net::IPAddr::Parse(fam.agentAddr);
    const net::IPAddr peerIP = *net::IPAddr::Parse(fam.peerAddr);
    auto obs = [](const net::IPAddr& src, uint16_t sport, const net::IPAddr& dst, uint16_t dport,
                  bool response) {
      capture::Observation o;
      o.SrcIP = src;
      o.SrcPort = sport;
      o.DstIP = dst;
      o.DstPort = dport;
      o.Payload = DnsMessage(response);
      return o;
    };
    const capture::Observation q = obs(agentIP, cliQuery, peerIP, 53, false);
    const capture::Observation ans = obs(peerIP, 53, agentIP, cliQuery, true);
    const capture::Observation other = obs(peerIP, cliQuery, agentIP, 53, false);
    const uint64_t lookupsBefore = attribution_->counts().lookups;
    for (const capture::Observation* o : {&q, &ans, &other}) dns_->onDNS(*o);
    EXPECT_EQ(attribution_->counts().lookups, lookupsBefore + 2) << "another host's query looked up";
    std::vector<event::Event> dnsEvents;
    for (const event::Event& e : queue_.events()) {
      if (e.operation == "dns-query" && e.ip_src_port == cliQuery) dnsEvents.push_back(e);
    }
    ASSERT_EQ(dnsEvents.size(), 3u);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(dnsEvents[i].process_unit, "fwtest-cli.service") << i;
      EXPECT_EQ(dnsEvents[i].process_uid, uint32_t{kNobody}) << i;
    }
    EXPECT_EQ(dnsEvents[2].process_unit, "");
    EXPECT_FALSE(dnsEvents[2].process_uid.has_value());

    // The client leaves, then the table is flushed: the close events still
    // name it, from what their creation found.
    cli->Release();
    in->Release();
    ASSERT_EQ(nsA_->Exec({"conntrack", "-F"}), 0);
    for (const Want& w : wants) {
      SCOPED_TRACE(std::string(w.name) + " closed");
      auto e = WaitFor([&](const event::Event& ev) {
        event::Event open = ev;
        open.operation = "network-connection";
        return ev.operation == "network-connection-close" && w.match(open);
      });
      ASSERT_TRUE(e) << "no close event";
      EXPECT_EQ(e->process_unit, w.unit);
      EXPECT_EQ(e->process_uid, w.uid);
    }
    children_.clear();
  }
}

TEST_F(AttribAgentKernel, ShortLivedConnectionsAreNamedRightlyOrCountedAsMisses) {
  Child* peer = Spawn(*nsB_, "fwtest-peer.service", -1,
                      [](int r, int rel) { ServerBody(AF_INET, kV4.peerAddr, r, rel); });
  const uint16_t peerTcp = Port(peer), peerUdp = Port(peer);
  ASSERT_FALSE(HasFailure());
  // A long-lived process in another unit keeps connecting meanwhile, so a
  // stale or guessed answer would show as its name.
  Child* busy = Spawn(*nsA_, "fwtest-cli.service", kNobody, [&](int r, int rel) {
    for (int i = 0; i < 40; i++) {
      const int fd = ConnectedTo(AF_INET, SOCK_STREAM, kV4.peerAddr, peerTcp);
      Report(r, PortOf(fd));
      close(fd);
    }
    attrib::testing::WaitRelease(rel);
  });
  std::set<uint16_t> shortPorts;
  for (int i = 0; i < 40; i++) {
    const bool udp = i % 2 == 1;
    Child* c = Spawn(*nsA_, "fwtest-short.service", kShortUid, [&](int r, int) {
      const int fd = ConnectedTo(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, kV4.peerAddr,
                                 udp ? peerUdp : peerTcp);
      if (udp && send(fd, "x", 1, 0) != 1) _exit(85);
      Report(r, PortOf(fd));
      _exit(0);
    });
    shortPorts.insert(Port(c));
  }
  for (int i = 0; i < 40; i++) (void)Port(busy);
  ASSERT_FALSE(HasFailure());

  size_t named = 0, unnamed = 0;
  for (uint16_t port : shortPorts) {
    auto e = WaitFor([&](const event::Event& ev) {
      return ev.operation == "network-connection" && ev.ip_src_port == port;
    });
    ASSERT_TRUE(e) << "no event for port " << port;
    if (e->process_uid) {
      EXPECT_EQ(e->process_unit, "fwtest-short.service") << port;
      EXPECT_EQ(e->process_uid, uint32_t{kShortUid}) << port;
      named++;
    } else {
      EXPECT_EQ(e->process_unit, "") << port;
      unnamed++;
    }
  }
  // Every event without an owner is a counted miss: over all NEW events
  // looked up so far, misses are exactly those that came out unnamed.
  const Attribution::Counts n = attribution_->counts();
  size_t looked = 0, owned = 0;
  for (const event::Event& e : queue_.events()) {
    if (e.operation != "network-connection") continue;
    looked++;
    if (e.process_uid) owned++;
  }
  EXPECT_EQ(n.lookups, looked);
  EXPECT_EQ(n.hits, owned);
  EXPECT_EQ(n.misses, looked - owned);
  EXPECT_EQ(named + unnamed, shortPorts.size());
  std::printf("short-lived: %zu named, %zu counted as misses\n", named, unnamed);
}

// The share of connections attributed, by how long they live: each one is
// opened, kept for its lifetime and closed by a process that then exits, so
// its socket is gone well before the kernel's destroy event. Every
// connection of 5 ms or more must find its owner. Of those of 1 ms, about
// half did while the socket was looked up only in the handler, after the
// reader's gathering window; now nearly all do, and most must.
TEST_F(AttribAgentKernel, ConnectionsOfFiveMillisecondsOrMoreAreAttributed) {
  Child* peer = Spawn(*nsB_, "fwtest-peer.service", -1,
                      [](int r, int rel) { ServerBody(AF_INET, kV4.peerAddr, r, rel); });
  const uint16_t peerTcp = Port(peer), peerUdp = Port(peer);
  ASSERT_FALSE(HasFailure());
  constexpr int kPerLifetime = 30;
  struct Case {
    std::chrono::milliseconds life;
    int atLeast;  // of kPerLifetime
  } const kCases[] = {{1ms, kPerLifetime * 4 / 5},
                      {5ms, kPerLifetime},
                      {20ms, kPerLifetime},
                      {100ms, kPerLifetime}};
  std::string shares;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.life.count()) + " ms");
    std::vector<uint16_t> ports;
    for (int i = 0; i < kPerLifetime; i++) {
      const bool udp = i % 2 == 1;
      Child* ch = Spawn(*nsA_, "fwtest-short.service", kShortUid, [&](int r, int) {
        const int fd = ConnectedTo(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, kV4.peerAddr,
                                   udp ? peerUdp : peerTcp);
        if (udp && send(fd, "x", 1, 0) != 1) _exit(85);
        Report(r, PortOf(fd));
        std::this_thread::sleep_for(c.life);
        _exit(0);
      });
      ports.push_back(Port(ch));
    }
    ASSERT_EQ(std::count(ports.begin(), ports.end(), uint16_t{0}), 0) << "a client did not start";
    int named = 0;
    for (uint16_t port : ports) {
      auto e = WaitFor([&](const event::Event& ev) {
        return ev.operation == "network-connection" && ev.ip_src_port == port;
      });
      ASSERT_TRUE(e) << "no event for port " << port;
      if (!e->process_uid) continue;
      EXPECT_EQ(e->process_unit, "fwtest-short.service") << port;
      EXPECT_EQ(e->process_uid, uint32_t{kShortUid}) << port;
      named++;
    }
    shares += " " + std::to_string(c.life.count()) + " ms " + std::to_string(named) + "/" +
              std::to_string(kPerLifetime) + ";";
    EXPECT_GE(named, c.atLeast);
  }
  std::printf("attributed by lifetime:%s\n", shares.c_str());
}

}  // namespace
}  // namespace agent
