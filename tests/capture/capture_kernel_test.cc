// DNSCapture on the real kernel: opening, the read tasks, drops and closing,
// and a real resolver and client in two namespaces.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/gofmt.h"
#include "capture/dns.h"
#include "capture/interfaces.h"
#include "capture/kernel_util.h"
#include "capture/socket.h"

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
    bool interfaceStep;  // CheckInterfaces, which opens nothing, gives the same error
  } kCases[] = {
      {"empty list", {}, "host", "capture: no usable interfaces (requested [])", true},
      // What "auto" saw and why it passed each link over.
      {"auto finds nothing", {"auto"}, "host",
       "capture: no usable interfaces (requested [auto]; saw lo (loopback))", true},
      {"interfaces before scope", {"AUTO"}, "bogus",
       "capture: no usable interfaces (requested [AUTO]; saw lo (loopback))", true},
      {"bad scope", {"lo"}, "Host", "capture: assemble BPF filter: unknown capture scope \"Host\"",
       false},
      {"unknown interface after a good one", {"lo", "nosuch0"}, "host",
       "capture: interface nosuch0: No such device", true},
      {"unknown interface first", {"nosuch0", "lo"}, "all",
       "capture: interface nosuch0: No such device", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = OpenFds();
    auto cap = OpenIn(ns, c.requested, c.scope, 4 << 20);
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error().text(), c.want);
    EXPECT_EQ(OpenFds(), before) << "a socket was left open";
    base::Status checked;
    ASSERT_TRUE(InNetNs(ns, [&] { checked = CheckInterfaces(c.requested); }));
    if (c.interfaceStep) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.want);
    } else {
      EXPECT_TRUE(checked) << checked.error().text();
    }
    EXPECT_EQ(OpenFds(), before) << "the check left a descriptor open";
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

// Frames the kernel took in before Close reach the handler before Close
// returns: those in full ring blocks, in the block the kernel was still
// filling, or in the socket's buffer, also while the handler is behind.
TEST_P(CaptureOnKernel, CloseHandsOverWhatWasReceived) {
  struct Case {
    const char* name;
    int frames;
    std::chrono::microseconds perFrame;  // the handler's time for each frame
  } kCases[] = {
      {"close right after the last frame", 40, 0us},
      {"handler behind by hundreds of frames", 400, 500us},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Opened before the capture: the kernel offers each frame to the
    // capture's socket first, so once this one has a frame, so has the
    // capture.
    base::Result<PacketSocket> witness = base::Fail("not run");
    auto prog = dnsFilter("all");
    ASSERT_TRUE(prog.has_value());
    const sock_fprog fp = filterProg(*prog);
    ASSERT_TRUE(InNetNs(b, [&] { witness = openPacketSocket("eth0", fp, 4 << 20, ReadMode::kReceive); }));
    ASSERT_TRUE(witness.has_value()) << witness.error().text();

    auto cap = OpenB({"eth0"}, "all", 4 << 20);
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    std::mutex mu;
    std::vector<std::string> got;
    (*cap)->Run([&](Observation o) {
      std::this_thread::sleep_for(c.perFrame);
      std::lock_guard lk(mu);
      got.emplace_back(o.Payload.begin(), o.Payload.end());
    });
    for (int i = 0; i < c.frames; i++) ASSERT_TRUE(SendA(Tagged("f" + std::to_string(i))));
    for (int i = 0; i < c.frames; i++) {
      ASSERT_TRUE(RecvFrame(witness->fd.get(), 5000).has_value()) << "frame " << i << " not seen";
    }
    (*cap)->Close();
    std::vector<std::string> want;
    for (int i = 0; i < c.frames; i++) want.push_back("f" + std::to_string(i));
    std::lock_guard lk(mu);
    EXPECT_EQ(got, want);
    EXPECT_EQ((*cap)->Drops(), 0u);
  }
}

using HandOverOnKernel = VethPair;

// How far the capture has handed frames over, asked from another thread: a
// frame in the block the kernel still fills, or in a handler call that has
// not returned, is not handed over, while everything before a frame that
// reached the handler is; an idle ring with nothing pending has handed over
// everything up to now.
TEST_F(HandOverOnKernel, RingTellsWhatReachedTheHandler) {
  base::Result<PacketSocket> witness = base::Fail("not run");
  auto prog = dnsFilter("all");
  ASSERT_TRUE(prog.has_value());
  const sock_fprog fp = filterProg(*prog);
  ASSERT_TRUE(InNetNs(b, [&] {
    witness = openPacketSocket("eth0", fp, 4 << 20, ReadMode::kReceive);
  }));
  ASSERT_TRUE(witness.has_value()) << witness.error().text();
  auto cap = OpenIn(b, {"eth0"}, "all", 4 << 20, ReadMode::kRing);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  auto now = [] { return std::chrono::system_clock::now().time_since_epoch(); };
  EXPECT_TRUE((*cap)->HandedOver(now())) << "nothing received, nothing pending";

  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::chrono::nanoseconds frameTime{0};
  (*cap)->Run([&](const Observation& o) {
    std::unique_lock lk(mu);
    frameTime = o.Time;
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  ASSERT_TRUE(SendA(Tagged("held")));
  ASSERT_TRUE(RecvFrame(witness->fd.get(), 5000).has_value());
  // In the kernel's block, or in the handler: not handed over either way.
  EXPECT_FALSE((*cap)->HandedOver(now()));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return inside; }));
  }
  EXPECT_FALSE((*cap)->HandedOver(frameTime));
  EXPECT_FALSE((*cap)->HandedOver(now()));
  EXPECT_TRUE((*cap)->HandedOver(frameTime - 1ns));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return (*cap)->HandedOver(now()); }));
  (*cap)->Close();
  EXPECT_TRUE((*cap)->HandedOver(now())) << "closed: nothing more will come";
}

// A handler far slower than Close's drain limit: Close still returns, and
// every frame is either delivered or counted as dropped.
TEST_P(CaptureOnKernel, CloseCountsWhatItHadToLeave) {
  constexpr int kFrames = 150;
  auto cap = OpenB({"eth0"}, "all", 4 << 20);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  std::atomic<int> delivered{0};
  (*cap)->Run([&](Observation) {
    std::this_thread::sleep_for(20ms);
    delivered++;
  });
  for (int i = 0; i < kFrames; i++) ASSERT_TRUE(SendA(Tagged("slow")));
  ASSERT_TRUE(Eventually([&] { return delivered.load() > 0; }));
  (*cap)->Close();
  const uint64_t drops = (*cap)->Drops();
  EXPECT_GT(drops, 0u);
  EXPECT_EQ(delivered.load() + drops, static_cast<uint64_t>(kFrames));
  EXPECT_EQ((*cap)->DropsByInterface(),
            (std::vector<std::pair<std::string, uint64_t>>{{"eth0", drops}}));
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

// One condition on a system call's argument (its low 32 bits): equal to
// `value`, or with any of the bits of `value` set.
struct ArgTest {
  unsigned arg;
  uint32_t value;
  bool anyBits = false;
};

// Makes the system call `nr` fail with ENOMEM on the calling thread alone,
// when every test holds; other threads and other calls are untouched.
::testing::AssertionResult RefuseOnThisThread(long nr, const std::vector<ArgTest>& tests) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return ::testing::AssertionFailure() << "no seccomp architecture for this build";
#endif
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
  };
  for (const ArgTest& t : tests) {
    // The low half of the 64-bit argument, on a little-endian machine.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * t.arg)));
    f.push_back(BPF_JUMP(BPF_JMP | (t.anyBits ? BPF_JSET : BPF_JEQ) | BPF_K, t.value, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    return ::testing::AssertionFailure() << "seccomp: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

using FallbackOnKernel = VethPair;

TEST_F(FallbackOnKernel, RefusedRingFallsBackToTheReceiveLoop) {
  struct Case {
    const char* name;
    long nr;
    std::vector<ArgTest> tests;
    const char* note;
  } kCases[] = {
      {"ring refused", SYS_setsockopt, {{1, SOL_PACKET}, {2, PACKET_RX_RING}},
       "DNS capture: eth0: no packet ring (ring setup: Cannot allocate memory), reading frame by "
       "frame"},
      {"mapping refused", SYS_mmap, {{3, MAP_SHARED, true}},
       "DNS capture: eth0: no packet ring (ring mapping: Cannot allocate memory), reading frame "
       "by frame"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t fdsBefore = OpenFds();
    base::Result<std::unique_ptr<DNSCapture>> cap = base::Fail("not run");
    // The refusal lives and dies with the namespace thread that opens.
    ASSERT_TRUE(InNetNs(b, [&] {
      ASSERT_TRUE(RefuseOnThisThread(c.nr, c.tests));
      cap = OpenDNS({"eth0"}, "all", 4 << 20);
    }));
    ASSERT_TRUE(cap.has_value()) << cap.error().text();
    EXPECT_EQ((*cap)->Rings(), 0u);
    EXPECT_EQ((*cap)->Notes(), std::vector<std::string>{c.note});

    Collector got;
    (*cap)->Run(got.handler());
    ASSERT_TRUE(SendA(Tagged("after-fallback")));
    ASSERT_TRUE(got.WaitFor(1));
    (*cap)->Close();
    ASSERT_EQ(got.count(), 1u);
    const std::vector<uint8_t> p = got.observations()[0].Payload;
    EXPECT_EQ(std::string(p.begin(), p.end()), "after-fallback");
    cap->reset();
    EXPECT_EQ(OpenFds(), fdsBefore) << "the socket that refused the ring was left open";
  }
}

// A tun device under an ordinary name, created in the calling thread's
// namespace and kept while the descriptor is open.
base::UniqueFd OpenTun(const char* name) {
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fd;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) fd.reset();
  return fd;
}

using LinksOnKernel = VethPair;

TEST_F(LinksOnKernel, OnlyEthernetLinksAreCaptured) {
  ASSERT_EQ(b.Ip("addr add 10.20.0.2/24 dev eth0"), 0);
  base::UniqueFd tun;
  ASSERT_TRUE(InNetNs(b, [&] { tun = OpenTun("lnk0"); }));
  ASSERT_TRUE(tun.valid()) << "tun device: " << std::strerror(errno);
  ASSERT_EQ(b.Ip("link set lnk0 up"), 0);
  ASSERT_EQ(b.Ip("addr add 10.30.0.1/24 dev lnk0"), 0);
  // Tunnels that do have a link-layer address, where the kernel has them.
  struct Tunnel {
    const char* name;
    const char* kind;
    const char* type;  // as the error names it
    bool made = false;
  } tunnels[] = {{"ipt0", "ipip", "ipip"}, {"gre1", "gre", "gre"}, {"sit1", "sit", "sit"}};
  for (Tunnel& t : tunnels) {
    t.made = b.Ip(std::string("link add ") + t.name + " type " + t.kind +
                  " local 10.20.0.2 remote 10.20.0.1 2>/dev/null") == 0;
    if (!t.made) {
      std::printf("note: no %s tunnels in this kernel; that case is left out\n", t.kind);
      continue;
    }
    ASSERT_EQ(b.Ip(std::string("link set ") + t.name + " up"), 0);
    ASSERT_EQ(b.Ip(std::string("addr add 10.40.0.1/32 dev ") + t.name), 0);
  }

  // Listed with the kernel's link type, so that the type is what leaves them
  // out of "auto".
  base::Result<std::vector<SystemInterface>> sys = base::Fail("not run");
  base::Result<std::vector<std::string>> autoNames = base::Fail("not run");
  ASSERT_TRUE(InNetNs(b, [&] {
    sys = listInterfaces();
    autoNames = resolveInterfaces({"auto"});
  }, true));
  ASSERT_TRUE(sys.has_value()) << sys.error().text();
  std::map<std::string, uint16_t> types;
  for (const SystemInterface& i : *sys) types[i.name] = i.linkType;
  EXPECT_EQ(types["eth0"], ARPHRD_ETHER);
  EXPECT_EQ(types["lnk0"], ARPHRD_NONE);
  ASSERT_TRUE(autoNames.has_value()) << autoNames.error().text();
  EXPECT_EQ(*autoNames, std::vector<std::string>{"eth0"});

  using L = std::vector<std::string>;
  struct Case {
    std::string name;
    L requested;
    std::string want;  // "" when the capture opens
  };
  std::vector<Case> cases = {
      {"tun by name", {"lnk0"}, "capture: interface lnk0: not an Ethernet link (link type none)"},
      {"tun after a good one", {"eth0", "lnk0"},
       "capture: interface lnk0: not an Ethernet link (link type none)"},
      {"tun beside auto", {"auto", "lnk0"},
       "capture: interface lnk0: not an Ethernet link (link type none)"},
      {"Ethernet by name", {"eth0"}, ""},
      {"loopback has an Ethernet header", {"lo"}, ""},
      {"auto", {"auto"}, ""},
  };
  for (const Tunnel& t : tunnels) {
    if (!t.made) continue;
    cases.push_back({std::string(t.kind) + " by name", {t.name},
                     std::string("capture: interface ") + t.name +
                         ": not an Ethernet link (link type " + t.type + ")"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = OpenFds();
    auto cap = OpenIn(b, c.requested, "host", 4 << 20, ReadMode::kRing, true);
    if (c.want.empty()) {
      EXPECT_TRUE(cap.has_value()) << cap.error().text();
    } else {
      ASSERT_FALSE(cap.has_value());
      EXPECT_EQ(cap.error().text(), c.want);
    }
    cap = base::Fail("closed");
    EXPECT_EQ(OpenFds(), before);
  }
}

TEST_F(LinksOnKernel, MessagesOnAVlanCountOnce) {
  if (b.Ip("link add link eth0 name eth0.5 type vlan id 5 2>/dev/null") != 0) {
    GTEST_SKIP() << "no VLAN devices in this kernel (the filter side is tested without one)";
  }
  ASSERT_EQ(b.Ip("link set eth0.5 up"), 0);
  ASSERT_EQ(b.Ip("addr add 10.20.0.2/24 dev eth0"), 0);
  ASSERT_EQ(b.Ip("addr add 10.25.0.2/24 dev eth0.5"), 0);
  // "auto" takes both; the link below leaves the VLAN's frames to it.
  auto cap = OpenIn(b, {"auto"}, "host", 4 << 20, ReadMode::kRing, true);
  ASSERT_TRUE(cap.has_value()) << cap.error().text();
  EXPECT_EQ((*cap)->Interfaces(), "eth0,eth0.5");
  Collector got;
  (*cap)->Run(got.handler());
  Bytes body = {0x00, 0x05, 0x08, 0x00};
  Append(body, IPv4({}, UdpBytes({.dport = 53, .payload = Text("on-vlan")})));
  ASSERT_TRUE(SendA(Ethernet(kEthVLAN, body)));
  ASSERT_TRUE(SendA(Tagged("untagged")));
  ASSERT_TRUE(got.WaitFor(2));
  std::this_thread::sleep_for(300ms);
  (*cap)->Close();
  std::multiset<std::string> payloads;
  for (const Observation& o : got.observations()) {
    payloads.emplace(o.Payload.begin(), o.Payload.end());
  }
  EXPECT_EQ(payloads, (std::multiset<std::string>{"on-vlan", "untagged"}));
}

}  // namespace
}  // namespace capture
