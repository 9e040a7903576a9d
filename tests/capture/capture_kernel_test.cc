// DNSCapture on the real kernel: opening, the read tasks, drops and closing,
// and a real resolver and client in two namespaces.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/gofmt.h"
#include "capture/dns.h"
#include "capture/interfaces.h"
#include "capture/kernel_util.h"

namespace capture {
namespace {

using namespace capture::testing;
using namespace std::chrono_literals;

// Gathers what the handler receives, from however many read tasks.
class Collector {
 public:
  Handler handler() {
    return [this](Observation o) {
      std::lock_guard lk(mu_);
      obs_.push_back(std::move(o));
      threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return obs_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return obs_.size();
  }
  std::vector<Observation> observations() {
    std::lock_guard lk(mu_);
    return obs_;
  }
  size_t threads() {
    std::lock_guard lk(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Observation> obs_;
  std::set<std::thread::id> threads_;
};

size_t OpenFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

base::Result<std::unique_ptr<DNSCapture>> OpenIn(const NetNs& ns, std::vector<std::string> names,
                                                 std::string_view scope, int rcvbuf,
                                                 ReadMode mode = ReadMode::kRing,
                                                 bool ownSysfs = false) {
  base::Result<std::unique_ptr<DNSCapture>> out = base::Fail("not run");
  EXPECT_TRUE(InNetNs(ns, [&] { out = OpenDNS(names, scope, rcvbuf, mode); }, ownSysfs));
  // Where a ring was asked for, every socket must have one: a silent
  // fallback would test the receive loop twice.
  if (out) {
    EXPECT_EQ((*out)->Rings(), mode == ReadMode::kRing ? names.size() : 0u)
        << base::Join((*out)->Notes(), "; ");
    EXPECT_TRUE((*out)->Notes().empty());
  }
  return out;
}

Bytes Tagged(std::string_view tag) { return V4UdpFrame({.dport = 53, .payload = Text(tag)}); }

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(OpenDNSErrors, TextsInOrderAndNothingLeftOpen) {
  NetNs ns;  // only lo, up
  ASSERT_TRUE(ns.ok());
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    L requested;
    std::string scope;
    std::string want;
  } kCases[] = {
      {"empty list", {}, "host", "capture: no usable interfaces (requested [])"},
      {"auto finds nothing", {"auto"}, "host", "capture: no usable interfaces (requested [auto])"},
      {"interfaces before scope", {"AUTO"}, "bogus",
       "capture: no usable interfaces (requested [AUTO])"},
      {"bad scope", {"lo"}, "Host", "capture: assemble BPF filter: unknown capture scope \"Host\""},
      {"unknown interface after a good one", {"lo", "nosuch0"}, "host",
       "capture: interface nosuch0: No such device"},
      {"unknown interface first", {"nosuch0", "lo"}, "all",
       "capture: interface nosuch0: No such device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = OpenFds();
    auto cap = OpenIn(ns, c.requested, c.scope, 4 << 20);
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error().text(), c.want);
    EXPECT_EQ(OpenFds(), before) << "a socket was left open";
  }
}

TEST(OpenDNSErrors, WithoutRawSocketRight) {
  NetNs ns;
  ASSERT_TRUE(ns.ok());
  base::Result<std::unique_ptr<DNSCapture>> cap = base::Fail("not run");
  // Capabilities belong to the thread: drop CAP_NET_RAW from this one alone.
  ASSERT_TRUE(InNetNs(ns, [&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    cap = OpenDNS({"lo"}, "host", 0);
  }));
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().text(), "capture: socket on lo: Operation not permitted (need CAP_NET_RAW)");
}

TEST(ResolveOnKernel, AutoSkipsLoopbackVirtualDownAndUnaddressed) {
  NetNs ns;
  ASSERT_TRUE(ns.ok());
  const char* setup[] = {
      "link add eth0 type veth peer name vethp0",
      "link add veth1a2b type veth peer name vethp1",
      "link add noaddr0 type veth peer name vethp2",
      "link add down0 type veth peer name vethp3",
      "link add ens4 type veth peer name vethp4",
      "link add docker0 type bridge",
      "link add br-5f3a type bridge",
      "link add mst0 type bridge",
      "link add eth1 type veth peer name vethp5",
      "link set ens4 master mst0",
      // No IPv6 link-local address either.
      "link set noaddr0 addrgenmode none",
      "link set mst0 addrgenmode none",
      "addr add 10.1.0.1/24 dev eth0",
      "addr add 10.2.0.1/24 dev veth1a2b",
      "addr add 10.3.0.1/24 dev docker0",
      "addr add 10.4.0.1/24 dev br-5f3a",
      "addr add 10.5.0.1/24 dev down0",
      "addr add 10.6.0.1/24 dev ens4",
      "addr add 10.7.0.1/24 dev eth1",
  };
  for (const char* cmd : setup) ASSERT_EQ(ns.Ip(cmd), 0) << cmd;
  for (const char* up : {"eth0", "veth1a2b", "noaddr0", "ens4", "docker0", "br-5f3a", "mst0", "eth1"}) {
    ASSERT_EQ(ns.Ip(std::string("link set ") + up + " up"), 0) << up;
  }
  base::Result<std::vector<std::string>> got = base::Fail("not run");
  ASSERT_TRUE(InNetNs(ns, [&] { got = resolveInterfaces({"auto"}); }, true));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"eth0", "eth1"}));
}

class CaptureOnKernel : public VethPair, public ::testing::WithParamInterface<ReadMode> {
 protected:
  base::Result<std::unique_ptr<DNSCapture>> OpenB(std::vector<std::string> names,
                                                  std::string_view scope, int rcvbuf) {
    return OpenIn(b, std::move(names), scope, rcvbuf, GetParam());
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, CaptureOnKernel, kBothModes, ModeName);

TEST_P(CaptureOnKernel, EachSocketHasItsOwnReadTask) {
  // Two sockets on one interface: every frame arrives twice, once on each
  // read task, and the handler runs on both.
  auto cap = OpenB({"eth0", "eth0"}, "all", 4 << 20);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ((*cap)->Interfaces(), "eth0,eth0");
  EXPECT_EQ((*cap)->Scope(), "all");
  Collector got;
  (*cap)->Run(got.handler());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(SendA(Tagged("frame-" + std::to_string(i))));
  ASSERT_TRUE(got.WaitFor(10));
  (*cap)->Close();
  EXPECT_EQ(got.count(), 10u);
  EXPECT_EQ(got.threads(), 2u);
  for (const Observation& o : got.observations()) {
    EXPECT_EQ(o.SrcIP.String(), "192.0.2.1");
    EXPECT_EQ(o.DstIP.String(), "192.0.2.2");
    EXPECT_EQ(o.SrcPort, 40000);
    EXPECT_EQ(o.DstPort, 53);
  }
}

TEST_P(CaptureOnKernel, CloseEndsTheTasksBusyOrIdle) {
  const size_t fdsBefore = OpenFds();
  auto opened = OpenB({"eth0"}, "host", 4 << 20);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::unique_ptr<DNSCapture> cap = std::move(*opened);
  Collector got;
  cap->Run(got.handler());
  cap->Run([](Observation) { ADD_FAILURE() << "second Run started tasks"; });

  // Keep frames coming while Close runs: the task must still see the stop.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) (void)SendA(Tagged("flood"));
  });
  ASSERT_TRUE(got.WaitFor(100));
  cap->Close();
  const size_t atClose = got.count();
  std::this_thread::sleep_for(100ms);
  stop = true;
  flood.join();
  EXPECT_EQ(got.count(), atClose) << "handler called after Close returned";
  EXPECT_EQ(OpenFds(), fdsBefore) << "sockets or the stop descriptor left open";

  // Still answers, closes nothing twice, starts nothing.
  EXPECT_EQ(cap->Interfaces(), "eth0");
  EXPECT_EQ(cap->Scope(), "host");
  cap->Close();
  cap->Run([](Observation) { ADD_FAILURE() << "Run after Close started tasks"; });
  (void)SendA(Tagged("late"));
  std::this_thread::sleep_for(50ms);

  // Idle tasks, blocked waiting for frames, end as well (destructor closes).
  auto idle = OpenB({"eth0", "eth0"}, "host", 0);
  ASSERT_TRUE(idle.has_value());
  (*idle)->Run([](Observation) {});
  std::this_thread::sleep_for(20ms);
  idle->reset();
}

TEST_P(CaptureOnKernel, DropsAccumulateAcrossKernelResets) {
  // The smallest receive buffer the kernel allows, or the smallest ring,
  // holds some of a burst; with no task reading yet, the rest is dropped and
  // counted.
  auto opened = OpenB({"eth0"}, "all", 1);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  DNSCapture& cap = **opened;
  constexpr uint64_t kFirst = 300, kSecond = 200;
  for (uint64_t i = 0; i < kFirst; i++) ASSERT_TRUE(SendA(Tagged("burst")));
  std::this_thread::sleep_for(100ms);
  const uint64_t first = cap.Drops();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, kFirst);
  EXPECT_EQ(cap.Drops(), first) << "a second read counted the same drops again";

  // Every frame is either delivered or dropped; the total must keep the
  // first burst's drops after the kernel reset its count.
  Collector got;
  cap.Run(got.handler());
  EXPECT_TRUE(Eventually([&] { return got.count() + cap.Drops() == kFirst; }))
      << got.count() << " delivered, " << cap.Drops() << " dropped";
  for (uint64_t i = 0; i < kSecond; i++) ASSERT_TRUE(SendA(Tagged("burst")));
  EXPECT_TRUE(Eventually([&] { return got.count() + cap.Drops() == kFirst + kSecond; }))
      << got.count() << " delivered, " << cap.Drops() << " dropped";
  const uint64_t total = cap.Drops();
  EXPECT_GE(total, first);

  cap.Close();
  EXPECT_EQ(cap.Drops(), total);
  EXPECT_EQ(cap.Interfaces(), "eth0");
}

TEST_P(CaptureOnKernel, ReceiveErrorEndsOnlyThatTask) {
  ASSERT_EQ(a.Ip("link add eth1 type veth peer name eth1 netns " + b.name()), 0);
  ASSERT_EQ(a.Ip("link set eth1 up"), 0);
  ASSERT_EQ(b.Ip("link set eth1 up"), 0);
  int ifA1 = 0;
  ASSERT_TRUE(InNetNs(a, [&] { ifA1 = static_cast<int>(if_nametoindex("eth1")); }));

  auto cap = OpenB({"eth0", "eth1"}, "all", 4 << 20);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  Collector got;
  (*cap)->Run(got.handler());
  ASSERT_TRUE(Send(sendA, ifA1, Tagged("eth1-before")));
  ASSERT_TRUE(got.WaitFor(1));

  // Taking the interface down fails the next receive on its socket with
  // ENETDOWN; that task ends for good, even once the interface is back.
  ASSERT_EQ(b.Ip("link set eth1 down"), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(b.Ip("link set eth1 up"), 0);
  ASSERT_TRUE(Send(sendA, ifA1, Tagged("eth1-after")));
  ASSERT_TRUE(SendA(Tagged("eth0-after")));
  ASSERT_TRUE(got.WaitFor(2));
  std::this_thread::sleep_for(200ms);
  (*cap)->Close();

  std::vector<std::string> payloads;
  for (const Observation& o : got.observations()) {
    payloads.emplace_back(o.Payload.begin(), o.Payload.end());
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"eth1-before", "eth0-after"}));
}

TEST_P(CaptureOnKernel, NothingUnfilteredReachesTheHandler) {
  // A socket that received from the moment it was created would queue
  // whatever passed before its filter was attached; with non-DNS traffic
  // flowing, some of it would reach the handler.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes noise = V4UdpFrame({.sport = 9999, .dport = 9999, .payload = Text("noise")});
    while (!stop) (void)SendA(noise);
  });
  std::atomic<int> delivered{0};
  for (int round = 0; round < 20; round++) {
    auto cap = OpenB({"eth0"}, "all", 4 << 20);
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    (*cap)->Run([&](Observation) { delivered++; });
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  flood.join();
  EXPECT_EQ(delivered.load(), 0);
}

}  // namespace
}  // namespace capture
