// The watcher on the real kernel, inside throw-away network namespaces:
// connections made there must come out as flows with the right direction
// and byte counts, overruns must be counted without stopping delivery, and
// Close must end everything promptly.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "flows/acct.h"
#include "flows/conntrack.h"
#include "flows/ct_builder.h"
#include "flows/netns_util.h"
#include "flows/traffic.h"
#include "flows/watcher_peer.h"

namespace flows {
namespace {

using namespace std::chrono_literals;
using testing::MustAddr;
using testing::Netns;

constexpr auto kWait = 10s;

// A watcher opened and run on a thread inside a namespace, collecting every
// flow it hands out. The handler can be held shut to let the queue fill.
class RunningWatcher {
 public:
  // `early`, when given, is the watcher's early handler.
  RunningWatcher(const std::string& ns, int readBuffer, Watcher::Options opts,
                 Watcher::Handler early = {})
      : ns_(ns) {
    std::promise<bool> opened;
    auto openedF = opened.get_future();
    thread_ = std::thread([this, readBuffer, opts, early = std::move(early), &opened] {
      if (auto st = testing::EnterNetns(ns_); !st) {
        openError_ = st.error().msg;
        opened.set_value(false);
        return;
      }
      auto w = Watcher::Open(readBuffer, opts);
      if (!w) {
        openError_ = w.error().msg;
        opened.set_value(false);
        return;
      }
      w_ = std::move(*w);
      if (early) w_->setEarly(early);
      opened.set_value(true);
      base::Status st = w_->Run({}, [this](const Flow& f) { OnFlow(f); });
      std::lock_guard<std::mutex> l(mu_);
      runResult_ = st;
      runDone_ = true;
      cv_.notify_all();
    });
    openedF.wait();
  }

  ~RunningWatcher() {
    Release();
    if (w_) w_->Close();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return w_ != nullptr; }
  const std::string& openError() const { return openError_; }
  Watcher& w() { return *w_; }

  // Makes sure the subscription is live: sends probes until one is seen.
  bool Sync() {
    for (int i = 0; i < 50; i++) {
      testing::Ports p = testing::UdpExchange(ns_, 1, 1);
      if (!p.ok) return false;
      if (WaitFor([&](const Flow& f) { return f.Kind == FlowNew && f.DstPort == p.server; }, 200ms))
        return true;
    }
    return false;
  }

  std::optional<Flow> WaitFor(const std::function<bool(const Flow&)>& pred,
                              std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<Flow> found;
    cv_.wait_for(l, timeout, [&] {
      for (const Flow& f : flows_) {
        if (pred(f)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // How many of the flows handed out so far match `pred`.
  int Count(const std::function<bool(const Flow&)>& pred) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const Flow& f : flows_) n += pred(f) ? 1 : 0;
    return n;
  }

  // While held, the handler waits: the queue fills up behind it.
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitHandlerBlocked() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] { return blocked_; });
  }
  // The handler calls Close itself, once, after taking the new connection
  // to `port`.
  void CloseFromHandlerAt(uint16_t port) {
    std::lock_guard<std::mutex> l(mu_);
    closeAt_ = port;
  }

  // Waits for Run to return and gives its result.
  std::optional<base::Status> WaitRunDone(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return runDone_; })) return std::nullopt;
    return runResult_;
  }

 private:
  void OnFlow(Flow f) {
    std::unique_lock<std::mutex> l(mu_);
    if (held_) {
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !held_; });
      blocked_ = false;
    }
    const bool close = closeAt_ != 0 && f.Kind == FlowNew && f.DstPort == closeAt_;
    flows_.push_back(std::move(f));
    cv_.notify_all();
    if (close) {
      closeAt_ = 0;
      l.unlock();
      w_->Close();
    }
  }

  std::string ns_;
  std::string openError_;
  std::unique_ptr<Watcher> w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Flow> flows_;
  bool held_ = false;
  bool blocked_ = false;
  uint16_t closeAt_ = 0;
  bool runDone_ = false;
  base::Status runResult_;
  std::thread thread_;
};

class WatcherKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("w");
    ASSERT_TRUE(ns) << ns.error().msg;
    ns_.emplace(std::move(*ns));
    auto st = ns_->EnableConntrack();
    ASSERT_TRUE(st) << st.error().msg;
  }

  std::unique_ptr<RunningWatcher> Start(int readBuffer = kReadBuffer,
                                        Watcher::Options opts = {}) {
    auto rw = std::make_unique<RunningWatcher>(ns_->name(), readBuffer, opts);
    EXPECT_TRUE(rw->ok()) << rw->openError();
    if (rw->ok()) {
      EXPECT_TRUE(rw->Sync());
    }
    return rw;
  }

  void Flush() { ASSERT_EQ(ns_->Exec({"conntrack", "-F"}), 0); }

  std::optional<Netns> ns_;  // declared first: removed after everything in it
};

auto Match(FlowKind kind, uint8_t proto, uint16_t dstPort) {
  return [=](const Flow& f) { return f.Kind == kind && f.Proto == proto && f.DstPort == dstPort; };
}

// New connections to ports first..first+count-1.
auto InRange(uint16_t first, int count) {
  return [=](const Flow& f) {
    return f.Kind == FlowNew && f.DstPort >= first && f.DstPort < first + count;
  };
}

TEST_F(WatcherKernelTest, TcpOnLoopbackIsOutboundWithCountersAtClose) {
  auto rw = Start();
  ASSERT_TRUE(rw->ok());
  const ReceivedCounts before = rw->w().Received();

  testing::Ports p = testing::TcpExchange(ns_->name(), "127.0.0.1", ns_->name(), 1000, 50000);
  ASSERT_TRUE(p.ok);
  std::optional<Flow> n = rw->WaitFor(Match(FlowNew, 6, p.server));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Outbound);
  EXPECT_EQ(n->SrcIP, MustAddr("127.0.0.1"));
  EXPECT_EQ(n->DstIP, MustAddr("127.0.0.1"));
  EXPECT_EQ(n->SrcPort, p.client);
  EXPECT_EQ(n->InputBytes, 0u);
  EXPECT_EQ(n->OutputBytes, 0u);
  EXPECT_FALSE(n->HasICMP);

  Flush();
  std::optional<Flow> c = rw->WaitFor(Match(FlowClosed, 6, p.server));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Outbound);
  EXPECT_EQ(c->SrcPort, p.client);
  // Payload plus the IP and TCP headers of a handful of packets each way.
  EXPECT_GE(c->OutputBytes, 1000u);
  EXPECT_LT(c->OutputBytes, 1000u + 2000u);
  EXPECT_GE(c->InputBytes, 50000u);
  EXPECT_LT(c->InputBytes, 50000u + 4000u);

  const ReceivedCounts after = rw->w().Received();
  EXPECT_GE(after.gotNew, before.gotNew + 1);
  EXPECT_GE(after.gotDestroy, before.gotDestroy + 1);
  EXPECT_EQ(rw->w().Enobufs(), 0u);
}

TEST_F(WatcherKernelTest, UdpAndIcmpEchoWithExactCounters) {
  auto rw = Start();
  ASSERT_TRUE(rw->ok());

  testing::Ports u = testing::UdpExchange(ns_->name(), 100, 200);
  ASSERT_TRUE(u.ok);
  ASSERT_TRUE(testing::IcmpEcho(ns_->name(), false));
  const bool v6 = testing::IcmpEcho(ns_->name(), true);

  std::optional<Flow> n = rw->WaitFor(Match(FlowNew, 17, u.server));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->SrcPort, u.client);
  std::optional<Flow> echo = rw->WaitFor(Match(FlowNew, 1, 0));
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->HasICMP);
  EXPECT_EQ(echo->ICMPType, 8);
  EXPECT_EQ(echo->ICMPCode, 0);
  EXPECT_EQ(echo->SrcPort, 0);
  EXPECT_TRUE(echo->Outbound);
  if (v6) {
    std::optional<Flow> echo6 = rw->WaitFor(Match(FlowNew, 58, 0));
    ASSERT_TRUE(echo6);
    EXPECT_TRUE(echo6->HasICMP);
    EXPECT_EQ(echo6->ICMPType, 128);
    EXPECT_EQ(echo6->SrcIP, MustAddr("::1"));
  }

  Flush();
  // One datagram each way: 20 bytes of IP and 8 of UDP around the payload.
  std::optional<Flow> c = rw->WaitFor(Match(FlowClosed, 17, u.server));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->OutputBytes, 128u);
  EXPECT_EQ(c->InputBytes, 228u);
  std::optional<Flow> echoClosed = rw->WaitFor(Match(FlowClosed, 1, 0));
  ASSERT_TRUE(echoClosed);
  EXPECT_EQ(echoClosed->OutputBytes, 84u);
  EXPECT_EQ(echoClosed->InputBytes, 84u);
  if (v6) {
    std::optional<Flow> echo6Closed = rw->WaitFor(Match(FlowClosed, 58, 0));
    ASSERT_TRUE(echo6Closed);
    EXPECT_EQ(echo6Closed->OutputBytes, 104u);
    EXPECT_EQ(echo6Closed->InputBytes, 104u);
  }
}

TEST_F(WatcherKernelTest, DirectionAcrossAVethPeer) {
  auto peer = Netns::Create("p");
  ASSERT_TRUE(peer) << peer.error().msg;
  ASSERT_TRUE(testing::LinkPair(*ns_, "198.51.100.1/24", *peer, "198.51.100.2/24"));
  auto rw = Start();
  ASSERT_TRUE(rw->ok());

  // The peer opens a connection to the host: inbound.
  testing::Ports in =
      testing::TcpExchange(ns_->name(), "198.51.100.1", peer->name(), 1000, 50000);
  ASSERT_TRUE(in.ok);
  // The host opens one to the peer: outbound.
  testing::Ports out =
      testing::TcpExchange(peer->name(), "198.51.100.2", ns_->name(), 1000, 50000);
  ASSERT_TRUE(out.ok);

  std::optional<Flow> inNew = rw->WaitFor(Match(FlowNew, 6, in.server));
  ASSERT_TRUE(inNew);
  EXPECT_FALSE(inNew->Outbound);
  EXPECT_EQ(inNew->SrcIP, MustAddr("198.51.100.2"));
  EXPECT_EQ(inNew->SrcPort, in.client);
  EXPECT_EQ(inNew->DstIP, MustAddr("198.51.100.1"));
  std::optional<Flow> outNew = rw->WaitFor(Match(FlowNew, 6, out.server));
  ASSERT_TRUE(outNew);
  EXPECT_TRUE(outNew->Outbound);
  EXPECT_EQ(outNew->SrcIP, MustAddr("198.51.100.1"));
  EXPECT_EQ(outNew->DstIP, MustAddr("198.51.100.2"));

  Flush();
  std::optional<Flow> inClosed = rw->WaitFor(Match(FlowClosed, 6, in.server));
  ASSERT_TRUE(inClosed);
  EXPECT_FALSE(inClosed->Outbound);
  // What the peer sent reached the host.
  EXPECT_GE(inClosed->InputBytes, 1000u);
  EXPECT_LT(inClosed->InputBytes, 3000u);
  EXPECT_GE(inClosed->OutputBytes, 50000u);
  std::optional<Flow> outClosed = rw->WaitFor(Match(FlowClosed, 6, out.server));
  ASSERT_TRUE(outClosed);
  EXPECT_TRUE(outClosed->Outbound);
  EXPECT_GE(outClosed->OutputBytes, 1000u);
  EXPECT_LT(outClosed->OutputBytes, 3000u);
  EXPECT_GE(outClosed->InputBytes, 50000u);
}

TEST_F(WatcherKernelTest, CloseWhileRunWaitsEndsRunWithoutError) {
  auto rw = Start();
  ASSERT_TRUE(rw->ok());
  ASSERT_FALSE(rw->WaitRunDone(100ms));
  auto closed = std::async(std::launch::async, [&] { rw->w().Close(); });
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  std::optional<base::Status> st = rw->WaitRunDone();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().msg;
  EXPECT_EQ(rw->w().Errors(), 0u);
}

// The handler is held, the queue behind it fills and the reader waits on it:
// Close must still return, and Run once the handler lets go.
TEST_F(WatcherKernelTest, CloseReturnsWhileTheReaderWaitsOnAFullQueue) {
  Watcher::Options opts;
  opts.QueueSize = 4;
  auto rw = Start(kReadBuffer, opts);
  ASSERT_TRUE(rw->ok());
  rw->Hold();
  ASSERT_TRUE(testing::UdpBurst(ns_->name(), 20000, 64));
  ASSERT_TRUE(rw->WaitHandlerBlocked());
  std::this_thread::sleep_for(200ms);  // let the reader fill the queue

  auto closed = std::async(std::launch::async, [&] { rw->w().Close(); });
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  rw->Release();
  std::optional<base::Status> st = rw->WaitRunDone();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st);
  // Only what the handler had plus a full queue can have been taken.
  EXPECT_LE(rw->w().Received().gotNew, 1u + 4u + 64u);
}

// Events the kernel reported before Close reach the handler before Close
// returns, whether they were still in the socket or already queued behind a
// busy handler.
TEST_F(WatcherKernelTest, CloseHandsOverWhatWasReceived) {
  constexpr int kFlows = 500;
  struct Case {
    const char* name;
    bool hold;  // the handler is stuck when Close starts, and let go after
    uint16_t firstPort;
  } kCases[] = {
      {"handler keeping up", false, 21000},
      {"handler behind when Close starts", true, 22000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rw = Start();
    ASSERT_TRUE(rw->ok());
    if (c.hold) rw->Hold();
    // Each datagram to a new port is a new connection; its event is sent
    // to the socket before the send returns.
    ASSERT_TRUE(testing::UdpBurst(ns_->name(), c.firstPort, kFlows));
    auto closed = std::async(std::launch::async, [&] { rw->w().Close(); });
    if (c.hold) {
      ASSERT_TRUE(rw->WaitHandlerBlocked());
      std::this_thread::sleep_for(100ms);
      rw->Release();
    }
    ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
    // Close waited for the last flow; Run is over.
    ASSERT_TRUE(rw->WaitRunDone());
    EXPECT_EQ(rw->Count(InRange(c.firstPort, kFlows)), kFlows);
    EXPECT_EQ(rw->w().Enobufs(), 0u);
  }
}

// A handler far behind: each event still carries the time it reached the
// watcher, and the early handler met it on arrival, with the number the
// handler later sees.
TEST_F(WatcherKernelTest, EventsCarryTheirArrivalAndMeetTheEarlyHandlerFirst) {
  constexpr int kFlows = 20;
  constexpr uint16_t kFirst = 23000;
  std::mutex mu;
  std::map<uint16_t, uint64_t> early;  // destination port -> Seq
  auto rw = std::make_unique<RunningWatcher>(ns_->name(), kReadBuffer, Watcher::Options{},
                                             [&](const Flow& f) {
                                               std::lock_guard<std::mutex> l(mu);
                                               if (f.Kind == FlowNew) early[f.DstPort] = f.Seq;
                                             });
  ASSERT_TRUE(rw->ok()) << rw->openError();
  ASSERT_TRUE(rw->Sync());
  rw->Hold();
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(testing::UdpBurst(ns_->name(), kFirst, kFlows));
  const auto after = std::chrono::system_clock::now();
  // The reader goes on while the handler waits: every new connection meets
  // the early handler before any reaches the handler.
  ASSERT_TRUE(rw->WaitHandlerBlocked());
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (std::count_if(early.begin(), early.end(), [&](const auto& e) {
            return e.first >= kFirst && e.first < kFirst + kFlows;
          }) == kFlows) {
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "early handler missed connections";
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  rw->Release();
  uint64_t last = 0;
  for (int i = 0; i < kFlows; i++) {
    const uint16_t port = kFirst + i;
    auto f = rw->WaitFor(Match(FlowNew, 17, port));
    ASSERT_TRUE(f) << port;
    // Stamped on arrival, a receive call's batch window at most after the
    // send; not 200 ms later, when the handler took it.
    EXPECT_GE(f->Time, before - 1ms) << port;
    EXPECT_LE(f->Time, after + 50ms) << port;
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(f->Seq, early[port]) << port;
    EXPECT_GT(f->Seq, last) << "numbers follow the order of arrival";
    last = f->Seq;
  }
}

// A handler stuck past the drain limit: Close returns at the limit, and each
// event is either delivered or counted as lost.
TEST_F(WatcherKernelTest, CloseCountsWhatTheHandlerNeverTook) {
  constexpr int kFlows = 300;
  Watcher::Options opts;
  opts.CloseDrainLimit = 200ms;
  opts.QueueSize = 64;  // most of them wait in the socket
  auto rw = Start(kReadBuffer, opts);
  ASSERT_TRUE(rw->ok());
  rw->Hold();
  ASSERT_TRUE(testing::UdpBurst(ns_->name(), 23000, kFlows));
  ASSERT_TRUE(rw->WaitHandlerBlocked());
  auto closed = std::async(std::launch::async, [&] { rw->w().Close(); });
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  rw->Release();
  ASSERT_TRUE(rw->WaitRunDone());
  const int seen = rw->Count(InRange(23000, kFlows));
  EXPECT_GE(seen, 1);
  EXPECT_LT(seen, kFlows);
  EXPECT_EQ(seen + rw->w().Enobufs(), static_cast<uint64_t>(kFlows));
  EXPECT_GE(rw->w().Errors(), rw->w().Enobufs());
}

// Close from the handler itself: it cannot wait for the handler, so it
// returns at once, Run returns once the handler does, nothing more is
// delivered, and each event received is either delivered or counted as lost.
TEST_F(WatcherKernelTest, CloseFromTheHandlerEndsRun) {
  constexpr int kFlows = 200;
  constexpr uint16_t kFirst = 24000;
  auto rw = Start();
  ASSERT_TRUE(rw->ok());
  // Every event of the burst is received before the handler goes on.
  rw->Hold();
  ASSERT_TRUE(testing::UdpBurst(ns_->name(), kFirst, kFlows));
  ASSERT_TRUE(rw->WaitHandlerBlocked());
  rw->CloseFromHandlerAt(kFirst + 10);
  rw->Release();
  std::optional<base::Status> st = rw->WaitRunDone();
  ASSERT_TRUE(st) << "Run did not return after Close from its handler";
  EXPECT_TRUE(*st);
  EXPECT_EQ(rw->Count(InRange(kFirst, kFlows)), 11);
  EXPECT_EQ(rw->w().Enobufs(), static_cast<uint64_t>(kFlows - 11));
  // A later Close, from another thread, finds the work done.
  auto again = std::async(std::launch::async, [&] { rw->w().Close(); });
  EXPECT_EQ(again.wait_for(kWait), std::future_status::ready);
}

// The agent has given up CAP_NET_ADMIN by the time it stops: the watcher
// must still leave its groups, or the socket keeps filling while Close
// drains it.
TEST_F(WatcherKernelTest, LeavesItsGroupsWithoutCapabilities) {
  // How many of the namespace's netfilter sockets are members of both
  // conntrack groups (the kernel has one of its own, in none).
  auto members = [&] {
    int n = 0;
    testing::RunInNetns(ns_->name(), [&] {
      std::ifstream in("/proc/thread-self/net/netlink");
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sk, g;
        int eth = 0;
        uint32_t pid = 0;
        ls >> sk >> eth >> pid >> g;
        if (eth == NETLINK_NETFILTER && g == "00000005") n++;
      }
    });
    return n;
  };
  std::unique_ptr<Watcher> w;
  testing::RunInNetns(ns_->name(), [&] {
    auto r = Watcher::Open(kReadBuffer);
    if (r) w = std::move(*r);
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Subscribe({}));
  EXPECT_EQ(members(), 1);
  bool dropped = false;
  std::thread t([&] {
    // Capabilities belong to the thread: this one alone loses them.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 0;
    if (syscall(SYS_capset, &hdr, data) != 0) return;
    dropped = true;
    testing::WatcherPeer::LeaveGroups(*w);
  });
  t.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(members(), 0);
  w->Close();
}

// A tiny receive buffer and a held handler: the kernel drops events and says
// so. The overrun is counted and events sent afterwards still arrive.
TEST_F(WatcherKernelTest, OverrunIsCountedAndDeliveryGoesOn) {
  Watcher::Options opts;
  opts.QueueSize = 16;
  auto rw = Start(1, opts);
  ASSERT_TRUE(rw->ok());
  rw->Hold();
  ASSERT_TRUE(testing::UdpBurst(ns_->name(), 10000, 3000));
  rw->Release();

  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (rw->w().Enobufs() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(rw->w().Enobufs(), 1u);
  EXPECT_GE(rw->w().Errors(), rw->w().Enobufs());
  EXPECT_LT(rw->w().Received().gotNew, 3000u);

  // The kernel keeps dropping until the reader has emptied the socket once;
  // from then on events flow again. Probe until one comes through.
  EXPECT_TRUE(rw->Sync()) << "new " << rw->w().Received().gotNew << " errs "
                          << rw->w().Errors() << " enobufs " << rw->w().Enobufs();
}

// The counters only grow, also while events pour in.
TEST_F(WatcherKernelTest, CountersNeverGoBackwards) {
  auto rw = Start();
  ASSERT_TRUE(rw->ok());
  std::atomic<bool> done{false};
  std::thread load([&] {
    (void)testing::UdpBurst(ns_->name(), 40000, 2000);
    done = true;
  });
  ReceivedCounts last{};
  uint64_t lastEnobufs = 0;
  while (!done) {
    const ReceivedCounts r = rw->w().Received();
    const uint64_t e = rw->w().Enobufs();
    EXPECT_GE(r.gotNew, last.gotNew);
    EXPECT_GE(r.gotDestroy, last.gotDestroy);
    EXPECT_GE(r.gotOther, last.gotOther);
    EXPECT_GE(e, lastEnobufs);
    last = r;
    lastEnobufs = e;
  }
  load.join();
}

// Another process may unicast to the watcher's port id; only the kernel's
// messages count. The forged one must show up as an error, not as a flow.
TEST_F(WatcherKernelTest, RefusesMessagesFromUserSockets) {
  auto rw = Start();
  ASSERT_TRUE(rw->ok());
  bool sent = false;
  testing::RunInNetns(ns_->name(), [&] {
    // The watcher's socket is the netfilter one that joined groups 1 and 3.
    std::ifstream in("/proc/thread-self/net/netlink");
    std::string line;
    std::getline(in, line);
    uint32_t port = 0;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sk;
      int eth = 0;
      uint32_t pid = 0;
      std::string groups;
      ls >> sk >> eth >> pid >> groups;
      if (eth == NETLINK_NETFILTER && groups == "00000005") port = pid;
    }
    if (port == 0) return;
    base::UniqueFd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    testing::CtParams ct;
    ct.src = "203.0.113.5";
    ct.dst = "203.0.113.6";
    ct.srcPort = 1;
    ct.dstPort = 7777;
    const std::vector<uint8_t> m = testing::BuildCt(ct);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    sent = sendto(s.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  });
  ASSERT_TRUE(sent);
  // A later real event proves the forged one was read before it.
  ASSERT_TRUE(rw->Sync());
  EXPECT_FALSE(rw->WaitFor([](const Flow& f) { return f.DstPort == 7777; }, 0ms));
  EXPECT_GE(rw->w().Errors(), 1u);
  EXPECT_EQ(rw->w().Enobufs(), 0u);
}

TEST_F(WatcherKernelTest, AccountingSwitchIsReadInTheCallersNamespace) {
  auto bare = Netns::Create("a");
  ASSERT_TRUE(bare) << bare.error().msg;
  struct Case {
    const Netns* ns;
    bool on;
  } kCases[] = {{&*ns_, true}, {&*bare, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ns->name());
    // The sysctl only exists once conntrack is loaded; it is, as the other
    // namespace tracks connections.
    base::Result<bool> on = base::Fail("not run");
    testing::RunInNetns(c.ns->name(), [&] { on = AcctEnabled(); });
    ASSERT_TRUE(on) << on.error().msg;
    EXPECT_EQ(*on, c.on);
  }
}

TEST_F(WatcherKernelTest, OpenFillsLocalAddressesOfItsNamespace) {
  auto peer = Netns::Create("p");
  ASSERT_TRUE(peer) << peer.error().msg;
  ASSERT_TRUE(testing::LinkPair(*ns_, "198.51.100.1/24", *peer, "198.51.100.2/24"));
  ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "2001:db8::1/64", "dev", "eth0", "nodad"}), 0);
  std::unique_ptr<Watcher> w;
  testing::RunInNetns(ns_->name(), [&] {
    auto r = Watcher::Open(kReadBuffer);
    if (r) w = std::move(*r);
  });
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isLocal(MustAddr("198.51.100.1")));
  EXPECT_TRUE(w->isLocal(MustAddr("127.0.0.1")));
  EXPECT_TRUE(w->isLocal(MustAddr("2001:db8::1")));
  EXPECT_FALSE(w->isLocal(MustAddr("198.51.100.2")));
  w->Close();
}

// The refresh thread must enumerate the watcher's namespace, not the one the
// process started in, and pick up addresses added after Open.
TEST_F(WatcherKernelTest, RefreshPicksUpNewAddresses) {
  Watcher::Options opts;
  opts.RefreshEvery = 50ms;
  auto rw = Start(kReadBuffer, opts);
  ASSERT_TRUE(rw->ok());
  const net::IPAddr added = MustAddr("203.0.113.9");
  EXPECT_FALSE(rw->w().isLocal(added));
  ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "203.0.113.9/32", "dev", "lo"}), 0);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!rw->w().isLocal(added) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(rw->w().isLocal(added));
  EXPECT_TRUE(rw->w().isLocal(MustAddr("127.0.0.1")));
}

}  // namespace
}  // namespace flows
