// The agent core's test bed: its pieces (handlers, summaries, status events,
// configuration store) built from a configuration file, their events landing
// in a recording queue, with fakes for the capture and the watcher, the
// process log captured, and builders for flows and DNS messages. Each test
// owns its fixture; the pieces share across threads what they share in use.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/flow_handler.h"
#include "agent/recording_queue.h"
#include "agent/status.h"
#include "agent/summaries.h"
#include "agg/aggregator.h"
#include "base/log.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/wire_builder.h"
#include "output/report.h"

namespace agent::testing {

using event::Event;
using std::chrono::milliseconds;

class FakeCapture final : public CaptureInfo {
 public:
  uint64_t Drops() override { return drops; }
  std::string Interfaces() const override { return "eth0,eth1"; }
  std::string Scope() const override { return "all"; }
  uint64_t drops = 0;
};

class FakeWatcher final : public WatcherInfo {
 public:
  uint64_t Enobufs() const override { return enobufs; }
  std::pair<uint64_t, uint64_t> Received() const override { return {ctNew, ctDestroy}; }
  uint64_t enobufs = 0, ctNew = 0, ctDestroy = 0;
};

// Captures the process log in a memory file for the duration of a test.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) { base::SetLogFd(fd_); }
  ~LogCapture() {
    base::SetLogFd(2);
    ::close(fd_);
  }
  std::string text() const {
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof(buf), off);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }

 private:
  int fd_;
};

inline constexpr const char* kBaseYAML =
    "host_name: testhost\n"
    "output:\n"
    "  mode: stdout\n";

inline net::IPAddr IP(const char* s) { return *net::IPAddr::Parse(s); }

inline flows::Flow MakeFlow(flows::FlowKind kind, uint8_t proto, const char* src, uint16_t sport,
                            const char* dst, uint16_t dport, bool outbound = true) {
  flows::Flow f;
  f.Kind = kind;
  f.Outbound = outbound;
  f.Proto = proto;
  f.SrcIP = IP(src);
  f.SrcPort = sport;
  f.DstIP = IP(dst);
  f.DstPort = dport;
  f.Time = event::Time(std::chrono::seconds(1740816930)) + milliseconds(250);
  return f;
}

using dnsparse::testing::A;
using dnsparse::testing::Bytes;
using dnsparse::testing::Name;

// A query for `name`; `flags` kQuery asks for recursion, 0 does not.
inline Bytes Query(const Bytes& name, uint16_t qtype, uint16_t flags = dnsparse::testing::kQuery) {
  using namespace dnsparse::testing;
  return Cat({Header(0x1234, flags, 1, 0), Q(name, qtype)});
}

// A response (QR RD RA) with `rcode` and one A record per address, each
// owned by the question name.
inline Bytes Response(uint8_t rcode, const Bytes& name, uint16_t qtype, std::vector<Bytes> addrs) {
  using namespace dnsparse::testing;
  Bytes m = Cat(
      {Header(0x1234, kResponse | rcode, 1, static_cast<uint16_t>(addrs.size())), Q(name, qtype)});
  for (const Bytes& a : addrs) m = Cat({m, RR(Ptr(12), 1, a)});
  return m;
}

inline capture::Observation Obs(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                std::vector<uint8_t> payload) {
  capture::Observation o;
  o.SrcIP = IP(src);
  o.SrcPort = sport;
  o.DstIP = IP(dst);
  o.DstPort = dport;
  o.Payload = std::move(payload);
  return o;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ferrowatch.yaml";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  void WriteConfig(const std::string& extra) {
    std::ofstream f(path_, std::ios::trunc);
    f << kBaseYAML << extra;
  }

  // What the pieces of the agent are built with, beside the configuration.
  struct Setup {
    bool acct = true;
    bool watcher = true;  // a watcher to report on (flow watching on)
    bool capture = true;  // a capture to report on (DNS capture on)
    bool tcpCapture = false;  // a second one, of DNS over TCP
    const char* version = "9.9.9";
  };

  // Builds the agent's pieces from kBaseYAML + `extra`.
  void Start(const std::string& extra, bool acct = true) {
    Setup s;
    s.acct = acct;
    Start(extra, s);
  }
  void Start(const std::string& extra, const Setup& s) {
    WriteConfig(extra);
    Build(s);
  }

  // Builds the agent's pieces from the file as it stands.
  void Build(const Setup& s) {
    auto c = config::Load(path_);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    status_.reset();
    summaries_.reset();
    dns_.reset();
    flows_.reset();
    aggr_ = std::make_unique<agg::Aggregator>(c->Aggregate.MaxKeys,
                                              std::chrono::seconds(c->Aggregate.WindowSeconds));
    store_ =
        std::make_unique<ConfigStore>(std::make_shared<const config::Config>(std::move(*c)), path_);
    version_ = s.version;
    flows_ = std::make_unique<FlowHandler>(*store_, queue_, *aggr_, version_, s.acct);
    dns_ = std::make_unique<DNSHandler>(*store_, queue_, *aggr_, version_);
    summaries_ = std::make_unique<SummaryFlusher>(*store_, queue_, *aggr_, version_, s.acct);
    StatusSources src{stats_, *aggr_, *flows_, *dns_};
    if (s.watcher) src.flowW = &watcher_;
    src.acct = s.acct;
    if (s.capture) src.dnsCap = &capture_;
    if (s.tcpCapture) src.dnsTCPCap = &tcpCapture_;
    status_ = std::make_unique<StatusEvents>(*store_, queue_, version_,
                                             std::chrono::steady_clock::now(), src);
  }

  void Reload() { store_->reload(version_, queue_); }

  std::string dir_, path_;
  output::Stats stats_;
  RecordingQueue queue_;
  FakeCapture capture_;
  FakeCapture tcpCapture_;
  FakeWatcher watcher_;
  std::string version_;
  std::unique_ptr<agg::Aggregator> aggr_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<FlowHandler> flows_;
  std::unique_ptr<DNSHandler> dns_;
  std::unique_ptr<SummaryFlusher> summaries_;
  std::unique_ptr<StatusEvents> status_;
};

}  // namespace agent::testing
