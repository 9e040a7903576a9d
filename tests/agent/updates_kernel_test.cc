// Connection updates on the real kernel, inside throw-away namespaces: a
// connection that moves data between table dumps must come out as interim
// records whose bytes, with its close's, add up to what the kernel counted
// at its end and to what an nftables counter on that flow counted, in each
// direction. The dumps are made by the test between bursts of traffic, so no
// test waits for a period.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config_store.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agent/update_table.h"
#include "agent/updates.h"
#include "agg/aggregator.h"
#include "base/fd.h"
#include "config/config.h"
#include "event/event.h"
#include "flows/conntrack.h"
#include "flows/dump.h"
#include "flows/netns_util.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using flows::testing::Netns;

class Recorder final : public EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event> e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(*e);
  }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override { Enqueue(std::move(e)); }
  std::vector<event::Event> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

// A socket made inside `ns` (a socket belongs to its creator's namespace).
base::UniqueFd SocketIn(const std::string& ns, int family, int type) {
  base::UniqueFd fd;
  flows::testing::RunInNetns(ns, [&] { fd.reset(::socket(family, type | SOCK_CLOEXEC, 0)); });
  return fd;
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Addr MakeAddr(const std::string& ip, uint16_t port) {
  Addr a;
  if (ip.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr);
    a.len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &s4->sin_addr);
    a.len = sizeof *s4;
  }
  return a;
}

bool SendAll(int fd, size_t n) {
  std::vector<char> buf(std::min<size_t>(n, 65536), 'x');
  while (n > 0) {
    const ssize_t w = ::send(fd, buf.data(), std::min(n, buf.size()), 0);
    if (w <= 0) return false;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, size_t n) {
  std::vector<char> buf(65536);
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Bytes that the nftables counter named `name` in table inet fwc counted.
uint64_t NftBytes(const Netns& ns, const std::string& name) {
  std::string cmd = "ip netns exec " + ns.name() + " nft list counter inet fwc " + name;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  const size_t at = out.find("bytes ");
  if (at == std::string::npos) return 0;
  return std::strtoull(out.c_str() + at + 6, nullptr, 10);
}

struct Case {
  const char* name;
  int type;  // SOCK_STREAM or SOCK_DGRAM
  const char* clientIP;
  const char* serverIP;
};

class UpdatesKernel : public ::testing::TestWithParam<Case> {};

TEST_P(UpdatesKernel, InterimAndCloseBytesAddUpToTheKernelsCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Case c = GetParam();
  const bool v6 = std::string(c.clientIP).find(':') != std::string::npos;
  const bool tcp = c.type == SOCK_STREAM;
  auto a = Netns::Create("upa");
  auto b = Netns::Create("upb");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(flows::testing::LinkPair(*a, "198.51.100.1/24", *b, "198.51.100.2/24"));
  ASSERT_EQ(a->Exec({"ip", "addr", "add", "2001:db8::1/64", "dev", "eth0", "nodad"}), 0);
  ASSERT_EQ(b->Exec({"ip", "addr", "add", "2001:db8::2/64", "dev", "eth0", "nodad"}), 0);
  ASSERT_TRUE(a->EnableConntrack());
  constexpr uint16_t kPort = 5001;
  const std::string l4 = tcp ? "tcp" : "udp";
  const std::string rules =
      "table inet fwc {\n counter up {}\n counter down {}\n"
      " chain o { type filter hook output priority 0; " +
      l4 +
      " dport 5001 counter name up; }\n"
      " chain i { type filter hook input priority 0; " +
      l4 + " sport 5001 counter name down; }\n}\n";
  {
    const std::string path = "/tmp/fw_upd_nft_" + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(rules.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(a->Exec({"nft", "-f", path}, false), 0);
    ::unlink(path.c_str());
  }

  // The agent's side, in namespace A: watcher, handler, table, dumper.
  auto cfg =
      config::LoadBytes("host_name: h\noutput:\n  mode: stdout\naggregate:\n  enabled: false\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  ConfigStore store(std::make_shared<const config::Config>(*cfg), "");
  agg::Aggregator aggr(1000, 30s);
  Recorder queue;
  UpdateTable table(1000);
  FlowHandler handler(store, queue, aggr, "1.0", true);
  handler.setUpdates(&table);
  std::unique_ptr<flows::Watcher> w;
  std::unique_ptr<flows::Dumper> dumper;
  flows::testing::RunInNetns(a->name(), [&] {
    auto ww = flows::Watcher::Open(1 << 20);
    if (ww) w = std::move(*ww);
    auto d = ConnectionUpdates::OpenDumper();
    if (d) dumper = std::move(*d);
  });
  ASSERT_TRUE(w && dumper);
  ASSERT_TRUE(w->Subscribe({}));
  std::thread runner([&] { (void)w->Run({}, [&](const flows::Flow& f) { handler.onFlow(f); }); });
  auto updates = std::make_unique<ConnectionUpdates>(std::move(dumper), *w, handler, table, 3600s);

  // The flow: client in A, server in B.
  const int family = v6 ? AF_INET6 : AF_INET;
  base::UniqueFd srv = SocketIn(b->name(), family, c.type);
  base::UniqueFd cli = SocketIn(a->name(), family, c.type);
  ASSERT_TRUE(srv && cli);
  const Addr sa = MakeAddr(c.serverIP, kPort);
  ASSERT_EQ(::bind(srv.get(), reinterpret_cast<const sockaddr*>(&sa.ss), sa.len), 0);
  base::UniqueFd peer;
  if (tcp) {
    ASSERT_EQ(::listen(srv.get(), 1), 0);
    ASSERT_EQ(::connect(cli.get(), reinterpret_cast<const sockaddr*>(&sa.ss), sa.len), 0);
    peer.reset(::accept4(srv.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
  } else {
    ASSERT_EQ(::connect(cli.get(), reinterpret_cast<const sockaddr*>(&sa.ss), sa.len), 0);
  }
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  // One burst: `up` bytes from the client, `down` back.
  auto burst = [&](size_t up, size_t down) {
    if (tcp) {
      ASSERT_TRUE(SendAll(cli.get(), up));
      ASSERT_TRUE(RecvAll(peer.get(), up));
      ASSERT_TRUE(SendAll(peer.get(), down));
      ASSERT_TRUE(RecvAll(cli.get(), down));
    } else {
      std::vector<char> buf(up, 'u');
      ASSERT_EQ(::send(cli.get(), buf.data(), up, 0), static_cast<ssize_t>(up));
      std::vector<char> in(65536);
      ASSERT_EQ(::recvfrom(srv.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen),
                static_cast<ssize_t>(up));
      std::vector<char> back(down, 'd');
      ASSERT_EQ(
          ::sendto(srv.get(), back.data(), down, 0, reinterpret_cast<sockaddr*>(&from), fromLen),
          static_cast<ssize_t>(down));
      ASSERT_EQ(::recv(cli.get(), in.data(), in.size(), 0), static_cast<ssize_t>(down));
    }
  };
  const size_t kBursts[][2] = {{30000, 1000}, {1200, 45000}, {8000, 8000}};
  for (const auto& [up, down] : kBursts) {
    burst(up, down);
    std::this_thread::sleep_for(50ms);  // let the NEW event reach the handler first
    ASSERT_TRUE(updates->dumpOnce());
  }
  burst(500, 700);
  cli.reset();
  peer.reset();
  srv.reset();
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(a->Exec({"conntrack", "-F"}), 0);
  const uint64_t nftUp = NftBytes(*a, "up");
  const uint64_t nftDown = NftBytes(*a, "down");

  // The close arrives on the watcher's thread.
  const std::string server = c.serverIP;
  const std::string port = std::to_string(kPort);
  std::vector<event::Event> mine;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    mine.clear();
    bool closed = false;
    for (const event::Event& e : queue.events()) {
      if (e.ip_dst_address != server || e.ip_dst_port != kPort) continue;
      mine.push_back(e);
      closed |= e.operation == "network-connection-close";
    }
    if (closed) break;
  }
  updates.reset();
  w->Close();
  runner.join();

  ASSERT_FALSE(mine.empty());
  ASSERT_EQ(mine.back().operation, "network-connection-close");
  uint64_t in = 0, out = 0;
  int interim = 0;
  for (const event::Event& e : mine) {
    if (e.operation == "network-connection-update") {
      interim++;
      EXPECT_GT(e.event_duration_ms, 0);
    }
    in += e.network_input_bytes;
    out += e.network_output_bytes;
  }
  EXPECT_EQ(interim, 3);
  const event::Event& close = mine.back();
  ASSERT_TRUE(close.network_total_input_bytes && close.network_total_output_bytes);
  EXPECT_EQ(in, *close.network_total_input_bytes);
  EXPECT_EQ(out, *close.network_total_output_bytes);
  EXPECT_EQ(out, nftUp);
  EXPECT_EQ(in, nftDown);
  EXPECT_GT(out, 39000u);
  EXPECT_GT(in, 54000u);
  EXPECT_EQ(table.counts().size, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, UpdatesKernel,
    ::testing::Values(Case{"tcp4", SOCK_STREAM, "198.51.100.1", "198.51.100.2"},
                      Case{"udp4", SOCK_DGRAM, "198.51.100.1", "198.51.100.2"},
                      Case{"tcp6", SOCK_STREAM, "2001:db8::1", "2001:db8::2"}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace agent
