// The agent's handlers, summaries, status events and reload, driven without
// sockets: events land in a recording queue instead of the writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agent/status.h"
#include "agent/summaries.h"
#include "agent/writer_queue.h"
#include "agg/aggregator.h"
#include "base/log.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/wire_builder.h"
#include "output/fakes.h"
#include "output/writer.h"

namespace agent {
namespace {

using event::Event;
using std::chrono::milliseconds;

// Stands in for the writer behind the handlers. It keeps three separate records under one mutex:
// ordinary events, status events (`always_`) and JSON texts. The getters return copies, so a test
// can hold one result across later calls.
class RecordingQueue final : public EventQueue {
 public:
  // Copies the event; the original is freed on return. The pointer is dereferenced at once, so it
  // must not be null, whereas the writer's own Enqueue ignores null. This path touches neither
  // `budget` nor `admitted`: those follow only the Admit and EnqueueAdmitted pair.
  void Enqueue(std::unique_ptr<Event> e) override {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(*e);
  }
  void EnqueueAlways(std::unique_ptr<Event> e) override {
    std::lock_guard<std::mutex> lk(mu_);
    always_.push_back(*e);
  }
  // A rate budget: `budget` admissions, then refusals (counted); unlimited
  // while negative.
  bool Admit() override {
    std::lock_guard<std::mutex> lk(mu_);
    // With `budget` 2 the calls give true, true, false, and each false adds to `refused`. The
    // countdown stops at 0, so a spent budget can never slip into the negative range that means
    // unlimited.
    if (budget == 0) {
      refused++;
      return false;
    }
    if (budget > 0) budget--;
    return true;
  }
  void EnqueueAdmitted(std::unique_ptr<Event> e) override {
    std::lock_guard<std::mutex> lk(mu_);
    admitted++;
    events_.push_back(*e);
  }
  // With `text` set, the queue takes admitted events as their JSON objects,
  // as the writer's does.
  bool TakesText() const override { return text; }
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w) override {
    // The object writes itself into raw memory, so the string is first made as long as Bound()
    // allows. Write returns the position after its last byte, and the resize cuts the unused tail:
    // a bound of 400 with 310 bytes written leaves 310. This happens before the lock is taken, as
    // in the writer.
    std::string object(w.Bound(), '\0');
    object.resize(static_cast<size_t>(w.Write(object.data()) - object.data()));
    std::lock_guard<std::mutex> lk(mu_);
    admitted++;
    texts_.push_back(std::move(object));
  }
  bool text = false;
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_;
  }
  // Tests set and read these three, and `text`, directly and without the lock. That holds only
  // while the queue is called from the test's own thread.
  int budget = -1;
  int refused = 0;
  int admitted = 0;
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<Event> always() {
    std::lock_guard<std::mutex> lk(mu_);
    return always_;
  }
  // Empties the two event lists only. `texts_`, `budget`, `refused` and `admitted` keep their
  // values, so a test that runs several cases on one fixture has to reset those itself.
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
    always_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<Event> events_;
  std::vector<Event> always_;
};

// The fixed strings reappear in the startup event: Interfaces as `event_interfaces`, Scope as the
// `dns-scope=` part of the message. Only `drops` varies, and a heartbeat picks up whatever it
// holds at that moment.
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
  // The order of the pair matters: new connections first, destroyed ones second, read back as
  // `event_ct_new` and `event_ct_destroy`.
  std::pair<uint64_t, uint64_t> Received() const override { return {ctNew, ctDestroy}; }
  uint64_t enobufs = 0, ctNew = 0, ctDestroy = 0;
};

// Captures the process log in a memory file for the duration of a test.
class LogCapture {
 public:
  // The log descriptor belongs to the whole process, so at most one LogCapture may live at a time.
  // The destructor goes back to standard error, not to whatever was set before, and a nested
  // capture would therefore end the outer one early.
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) { base::SetLogFd(fd_); }
  ~LogCapture() {
    // Redirected before the close below, so that the log never points at a closed descriptor.
    base::SetLogFd(2);
    ::close(fd_);
  }
  std::string text() const {
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
      // pread takes its own offset and leaves the descriptor's alone. That offset is where the
      // next log line is written, so text() may be called in the middle of a capture without
      // disturbing it. End of file and a read error both end the loop.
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

// Tests append their settings to this text, so an addition has to start with a top-level key and
// must not repeat `host_name` or `output`. Tests that need other values for those two write the
// whole file themselves.
constexpr const char* kBaseYAML =
    "host_name: testhost\n"
    "output:\n"
    "  mode: stdout\n";

// For literals that are known to parse: the result is dereferenced without a check.
net::IPAddr IP(const char* s) { return *net::IPAddr::Parse(s); }

flows::Flow MakeFlow(flows::FlowKind kind, uint8_t proto, const char* src, uint16_t sport,
                     const char* dst, uint16_t dport, bool outbound = true) {
  flows::Flow f;
  f.Kind = kind;
  f.Outbound = outbound;
  f.Proto = proto;
  f.SrcIP = IP(src);
  f.SrcPort = sport;
  f.DstIP = IP(dst);
  f.DstPort = dport;
  // 1740816930 seconds is 2025-03-01T08:15:30Z, and with the 250 ms the events show
  // `2025-03-01T08:15:30.250Z`. The fixed instant is what lets flow tests compare whole JSON
  // objects. Byte counters keep their defaults until a test sets them.
  f.Time = event::Time(std::chrono::seconds(1740816930)) + milliseconds(250);
  return f;
}

using dnsparse::testing::A;
using dnsparse::testing::Bytes;
using dnsparse::testing::Name;

// A query for `name`; `flags` kQuery asks for recursion, 0 does not.
Bytes Query(const Bytes& name, uint16_t qtype, uint16_t flags = dnsparse::testing::kQuery) {
  using namespace dnsparse::testing;
  // A header announcing one question and no answers, followed by that question. The message id is
  // the same in every query and response here, as nothing in these tests pairs them by it.
  return Cat({Header(0x1234, flags, 1, 0), Q(name, qtype)});
}

// A response (QR RD RA) with `rcode` and one A record per address, each
// owned by the question name.
Bytes Response(uint8_t rcode, const Bytes& name, uint16_t qtype, std::vector<Bytes> addrs) {
  using namespace dnsparse::testing;
  // The response code occupies the low four bits of the DNS flags word, so it can be or-ed into
  // the response flags: `rcode` 3 gives NXDOMAIN. The answer count must equal the number of
  // records appended below, or the message would not parse as intended.
  Bytes m = Cat(
      {Header(0x1234, kResponse | rcode, 1, static_cast<uint16_t>(addrs.size())), Q(name, qtype)});
  // Ptr(12) is a compression pointer to offset 12. The DNS header is 12 bytes long, so the
  // question's name starts there, and each record is owned by it without repeating it. Type 1 is
  // an A record.
  for (const Bytes& a : addrs) m = Cat({m, RR(Ptr(12), 1, a)});
  return m;
}

capture::Observation Obs(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                         std::vector<uint8_t> payload) {
  // `Proto` is left at its default, which the handler reports as UDP. Tests of DNS over TCP set it
  // to kProtoTCP afterwards.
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
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/fw-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ferrowatch.yaml";
  }
  // rmdir removes only an empty directory, so a test that creates further files in `dir_` must
  // delete them itself. A configuration file that the test has already deleted does no harm, as
  // the results are ignored.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  void WriteConfig(const std::string& extra) {
    // Truncating makes each call replace the previous configuration instead of adding to it. The
    // stream is flushed and closed when the function returns, so a following Build or Reload reads
    // the complete file.
    std::ofstream f(path_, std::ios::trunc);
    f << kBaseYAML << extra;
  }

  // What the pieces of the agent are built with, beside the configuration.
  struct Setup {
    // Whether byte accounting is on. It goes to the flow handler, the summaries and the status
    // events alike, so that all three agree on it. Tests name these fields in designated
    // initializers, which must follow the order of declaration.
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
    if (s.tcpCapture) src.dnsTcpCap = &tcpCapture_;
    status_ = std::make_unique<StatusEvents>(*store_, queue_, version_,
                                             std::chrono::steady_clock::now(), src);
  }

  // Reads the file at `path_` again, on the calling thread, and has the outcome queued as a status
  // event, which lands in `always_`. The handlers are not rebuilt; they see the new configuration
  // through the store.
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

// --- flow handler --------------------------------------------------------

TEST_F(AgentTest, FlowFilters) {
  struct Case {
    const char* name;
    const char* yaml;  // appended to the base configuration
    flows::Flow flow;
    bool emitted;
  } kCases[] = {
      {"outbound tcp passes", "", MakeFlow(flows::FlowNew, 6, "10.0.0.1", 4000, "192.0.2.10", 443),
       true},
      {"inbound dropped by default", "",
       MakeFlow(flows::FlowNew, 6, "192.0.2.20", 4000, "10.0.0.1", 22, false), false},
      {"inbound on, outbound off", "capture:\n  flows:\n    inbound: true\n    outbound: false\n",
       MakeFlow(flows::FlowNew, 6, "192.0.2.20", 4000, "10.0.0.1", 22, false), true},
      {"outbound off drops outbound", "capture:\n  flows:\n    outbound: false\n",
       MakeFlow(flows::FlowNew, 6, "10.0.0.1", 4000, "192.0.2.10", 443), false},
      {"loopback excluded", "", MakeFlow(flows::FlowNew, 6, "127.0.0.1", 4000, "127.0.0.1", 80),
       false},
      {"excluded port tested on the inbound destination",
       "capture:\n  flows:\n    inbound: true\nexclude:\n  dst_ports: [22]\n",
       MakeFlow(flows::FlowNew, 6, "192.0.2.20", 4000, "10.0.0.1", 22, false), false},
      {"icmp not selected by default", "",
       MakeFlow(flows::FlowNew, 1, "10.0.0.1", 0, "192.0.2.10", 0), false},
      {"protocol without a name", "capture:\n  flows:\n    protocols: [tcp, udp, icmp]\n",
       MakeFlow(flows::FlowNew, 47, "10.0.0.1", 0, "192.0.2.10", 0), false},
      {"empty exclusion list lets loopback through", "exclude:\n  cidrs: []\n",
       MakeFlow(flows::FlowNew, 6, "127.0.0.1", 4000, "127.0.0.1", 80), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    // With aggregation off, a flow that passes the filters becomes an event at once, so the queue
    // holds exactly 1 or 0. Starting anew for each row also sets the handler's count back to zero;
    // without that, the expected 1 below would hold for the first row only.
    Start(std::string("aggregate:\n  enabled: false\n") + c.yaml);
    flows_->onFlow(c.flow);
    EXPECT_EQ(queue_.events().size(), c.emitted ? 1u : 0u);
    // Counted before any filter.
    EXPECT_EQ(flows_->flowSeen(), 1u);
  }
}

TEST_F(AgentTest, ConnectionEventFields) {
  Start("aggregate:\n  enabled: false\ncapture:\n  flows:\n    protocols: [tcp, icmp]\n");
  flows::Flow close = MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 40000, "192.0.2.10", 443);
  close.InputBytes = 900;
  close.OutputBytes = 300;
  flows_->onFlow(close);
  // Protocol 58 is ICMP for IPv6. It is let through by the `icmp` entry of the protocol list,
  // though the event names it IPV6-ICMP.
  flows::Flow echo = MakeFlow(flows::FlowNew, 58, "2001:db8::1", 0, "2001:db8::2", 0);
  echo.HasICMP = true;  // echo reply: type and code 0 are still written
  flows_->onFlow(echo);

  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  // Comparing the whole object pins the order of the keys and the absence of unused ones as well
  // as the values. The timestamp is the flow's own time, and `network_bytes` is the sum of both
  // directions: 900 + 300 = 1200.
  EXPECT_EQ(event::ToJSON(ev[0]),
            "{\"timestamp\":\"2025-03-01T08:15:30.250Z\",\"type\":\"network\","
            "\"operation\":\"network-connection-close\",\"outcome\":\"success\","
            "\"host_name\":\"testhost\",\"app_name\":\"tnw-ferrowatch\","
            "\"source_name\":\"tnw-ferrowatch\",\"source_type\":\"host-network\","
            "\"vendor\":\"tarnwick\",\"product\":\"ferrowatch\",\"app_version\":\"9.9.9\","
            "\"ip_src_address\":\"10.0.0.1\",\"ip_src_port\":40000,"
            "\"ip_dst_address\":\"192.0.2.10\",\"ip_dst_port\":443,\"network_protocol\":\"TCP\","
            "\"network_direction\":\"outbound\",\"network_input_bytes\":900,"
            "\"network_output_bytes\":300,\"network_bytes\":1200}");
  EXPECT_EQ(ev[1].operation, "network-connection");
  EXPECT_EQ(ev[1].network_protocol, "IPV6-ICMP");
  EXPECT_EQ(ev[1].ip_src_address, "2001:db8::1");
  EXPECT_EQ(ev[1].network_icmp_type, std::optional<uint8_t>(0));
  EXPECT_EQ(ev[1].network_icmp_code, std::optional<uint8_t>(0));
  // The TCP event has no ICMP type at all, which is different from the type 0 of the echo reply
  // above.
  EXPECT_FALSE(ev[0].network_icmp_type.has_value());
}

TEST_F(AgentTest, CloseEventWithoutAccountingHasNoBytes) {
  Start("aggregate:\n  enabled: false\n", /*acct=*/false);
  flows::Flow close = MakeFlow(flows::FlowClosed, 17, "10.0.0.1", 5353, "192.0.2.10", 53);
  close.InputBytes = 10;
  close.OutputBytes = 20;
  flows_->onFlow(close);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].operation, "network-connection-close");
  EXPECT_EQ(ev[0].network_bytes, 0u);
  // One search covers `network_input_bytes`, `network_output_bytes` and `network_bytes`. The flow
  // did carry 10 and 20, so the keys are missing because accounting is off and not because there
  // was nothing to count.
  EXPECT_EQ(event::ToJSON(ev[0]).find("bytes"), std::string::npos);
}

// Two connections to one destination in a window, opened and closed: one
// detail event for the first, and the summary counts all four records.
TEST_F(AgentTest, AggregatedFlowsWithDetailOfNewDestination) {
  Start("aggregate:\n  window_seconds: 7\n");
  auto a = MakeFlow(flows::FlowNew, 6, "10.0.0.1", 40000, "192.0.2.10", 443);
  // Differs from `a` in source and in destination port, but goes to the same address. It brings no
  // second detail event, so another port on a known address does not count as a new destination.
  // It does get a summary row of its own.
  auto b = MakeFlow(flows::FlowNew, 6, "10.0.0.2", 40001, "192.0.2.10", 8443);
  auto aClose = a;
  aClose.Kind = flows::FlowClosed;
  aClose.InputBytes = 900;
  aClose.OutputBytes = 300;
  aClose.Time += std::chrono::seconds(2);
  auto bClose = b;
  bClose.Kind = flows::FlowClosed;
  for (const auto& f : {a, b, aClose, bClose}) flows_->onFlow(f);

  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].operation, "network-connection");
  EXPECT_EQ(ev[0].ip_src_address, "10.0.0.1");

  queue_.clear();
  // Each row holds an opening and a closing record, hence two rows with a count of 2. For port 443
  // the first record is at 30.250 s and the close two seconds later, at 32.250 s; the summary
  // takes that last time as its own timestamp.
  summaries_->flushAggregates(false);
  ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  // Sorted by count, then destination, then port: 443 before 8443.
  EXPECT_EQ(event::ToJSON(ev[0]),
            "{\"timestamp\":\"2025-03-01T08:15:32.250Z\",\"type\":\"network\","
            "\"operation\":\"network-flow-summary\",\"outcome\":\"success\","
            "\"host_name\":\"testhost\",\"app_name\":\"tnw-ferrowatch\","
            "\"source_name\":\"tnw-ferrowatch\",\"source_type\":\"host-network\","
            "\"vendor\":\"tarnwick\",\"product\":\"ferrowatch\",\"app_version\":\"9.9.9\","
            "\"ip_src_address\":\"10.0.0.1\",\"ip_dst_address\":\"192.0.2.10\","
            "\"ip_dst_port\":443,\"network_protocol\":\"TCP\",\"network_direction\":\"outbound\","
            "\"network_input_bytes\":900,\"network_output_bytes\":300,\"network_bytes\":1200,"
            "\"event_count\":2,\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
            "\"event_last_seen\":\"2025-03-01T08:15:32.250Z\",\"event_window_sec\":7}");
  EXPECT_EQ(ev[1].ip_dst_port, 8443);
  EXPECT_EQ(ev[1].event_count, 2u);

  // The next window starts empty: nothing to summarise, and the destination
  // is new again.
  queue_.clear();
  summaries_->flushAggregates(false);
  EXPECT_TRUE(queue_.events().empty());
  flows_->onFlow(a);
  EXPECT_EQ(queue_.events().size(), 1u);
}

TEST_F(AgentTest, AggregatedFlowsSourcePortsMergeAndDetailOff) {
  Start("aggregate:\n  detail_new_destinations: false\n", /*acct=*/false);
  auto a = MakeFlow(flows::FlowNew, 6, "10.0.0.1", 40000, "192.0.2.10", 443);
  // Differs from `a` only in kind and source port. Both records fall into one row, so the source
  // port is not part of what tells rows apart, and the summary has none to show.
  auto b = MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 40001, "192.0.2.10", 443);
  b.InputBytes = 5;
  flows_->onFlow(a);
  flows_->onFlow(b);
  EXPECT_TRUE(queue_.events().empty());
  summaries_->flushAggregates(false);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_count, 2u);
  EXPECT_EQ(ev[0].ip_src_port, 0);
  EXPECT_EQ(ev[0].network_input_bytes, 0u);  // accounting off: no byte keys
  EXPECT_EQ(event::ToJSON(ev[0]).find("bytes"), std::string::npos);
  EXPECT_EQ(event::ToJSON(ev[0]).find("ip_src_port"), std::string::npos);
}

// --- DNS handler ---------------------------------------------------------

TEST_F(AgentTest, DNSEventsAreOrientedTowardsTheClient) {
  Start("aggregate:\n  enabled: false\n");
  // Query from the client 10.0.0.5:33000 to the server 10.0.0.53:53.
  dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  // NXDOMAIN response travelling back.
  dns_->onDNS(Obs("10.0.0.53", 53, "10.0.0.5", 33000, Response(3, Name({"nx", "test"}), 1, {})));
  // NOERROR response with two answers.
  dns_->onDNS(Obs(
      "10.0.0.53", 53, "10.0.0.5", 33001,
      Response(0, Name({"www", "example", "test"}), 1, {A(203, 0, 113, 7), A(203, 0, 113, 8)})));
  // Truncated payload: counted as a parse error only.
  dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, {0x12, 0x34, 0x01}));

  // Three messages were parsed and one was not. The three-byte payload raises only the error
  // count: it is neither counted as seen nor turned into an event.
  EXPECT_EQ(dns_->dnsSeen(), 3u);
  EXPECT_EQ(dns_->parseErrs(), 1u);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 3u);

  // The comparison starts at the source address, because the timestamp before it comes from the
  // clock and changes from run to run.
  EXPECT_EQ(event::ToJSON(ev[0]).substr(event::ToJSON(ev[0]).find("\"ip_src_address\"")),
            "\"ip_src_address\":\"10.0.0.5\",\"ip_src_port\":33000,"
            "\"ip_dst_address\":\"10.0.0.53\",\"ip_dst_port\":53,\"network_protocol\":\"UDP\","
            "\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\",\"dns_flags\":\"RD\"}");
  EXPECT_EQ(ev[0].operation, "dns-query");
  // A query has no result yet, so its outcome stays empty. A response gets one from its code:
  // NXDOMAIN gives failure, NOERROR gives success even without regard to how many answers came.
  EXPECT_EQ(ev[0].outcome, "");

  EXPECT_EQ(ev[1].outcome, "failure");
  EXPECT_EQ(ev[1].dns_rcode, "NXDOMAIN");
  EXPECT_EQ(ev[1].ip_src_address, "10.0.0.5");
  EXPECT_EQ(ev[1].ip_src_port, 33000);
  EXPECT_EQ(ev[1].ip_dst_address, "10.0.0.53");
  EXPECT_EQ(ev[1].ip_dst_port, 53);
  EXPECT_EQ(ev[1].dns_flags, "QR,RD,RA");

  EXPECT_EQ(ev[2].outcome, "success");
  EXPECT_EQ(ev[2].dns_rcode, "NOERROR");
  EXPECT_EQ(ev[2].dns_answers, "203.0.113.7,203.0.113.8");
}

// Through a queue that takes texts (the writer's), the handler writes each
// event's object itself: the bytes its built Event encodes to, oriented the
// same way, for queries and responses over both transports. Only the
// instant, read from the clock, differs. (The writer's own test covers the
// round trip and the owner.)
TEST_F(AgentTest, DNSEventTextsAreTheBuiltEventsEncoded) {
  Start("aggregate:\n  enabled: false\n");
  std::vector<capture::Observation> packets;
  packets.push_back(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  packets.push_back(Obs("10.0.0.53", 53, "10.0.0.5", 33000, Response(3, Name({"nx", "test"}), 1, {})));
  packets.push_back(Obs("10.0.0.53", 53, "10.0.0.5", 33001,
                        Response(0, Name({"www", "example", "test"}), 1,
                                 {A(203, 0, 113, 7), A(203, 0, 113, 8)})));
  packets.push_back(Obs("2001:db8::53", 53, "2001:db8::5", 40000,
                        Response(0, Name({"v6", "test"}), 28, {})));
  // Applies to the IPv6 response just added, making it the one message over TCP. It has to stay
  // directly after that push_back.
  packets.back().Proto = capture::kProtoTCP;
  packets.push_back(Obs("10.0.0.5", 33000, "10.0.0.53", 53, {0x12, 0x34, 0x01}));  // no event
  for (const auto& p : packets) dns_->onDNS(p);
  // The same packets go through the same handler twice: the first pass leaves built events, the
  // second leaves texts. Both keep the order of arrival, so entry `i` of one list belongs to entry
  // `i` of the other.
  queue_.text = true;
  for (const auto& p : packets) dns_->onDNS(p);

  // Drops everything before the `type` key, which is the timestamp, the one part that may differ
  // between the two passes.
  const auto fromType = [](const std::string& json) { return json.substr(json.find(",\"type\"")); };
  const std::vector<Event> events = queue_.events();
  const std::vector<std::string> texts = queue_.texts();
  ASSERT_EQ(events.size(), 4u);
  ASSERT_EQ(texts.size(), 4u);
  for (size_t i = 0; i < texts.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fromType(texts[i]), fromType(event::ToJSON(events[i])));
  }
  // Four messages in each of the two passes. The truncated packet adds nothing in either, so 5
  // packets make 4 admissions and not 5.
  EXPECT_EQ(queue_.admitted, 8);
}

// Once the second's rate budget is spent, a DNS event or a summary is only
// counted as refused: nothing is built or queued for it. Summaries go by the
// flush's order (flows first), so the budget takes the first rows.
TEST_F(AgentTest, SpentRateBudgetSkipsBuilding) {
  // The refusals follow from the totals. Four queries against a budget of 2 leave 2 refused, and
  // against 0 all 4. The summary case has two flow rows and four DNS rows: a budget of 3 covers
  // both flows and the first DNS row, and the other 3 are refused.
  struct Case {
    const char* name;
    const char* yaml;
    int budget;
    std::vector<std::string> want;  // operation and domain or destination of what was built
    int wantRefused;
  } kCases[] = {
      {"dns events", "aggregate:\n  enabled: false\n", 2, {"dns-query a.test", "dns-query b.test"},
       2},
      {"dns events, no budget", "aggregate:\n  enabled: false\n", 0, {}, 4},
      {"summaries", "", 3,
       {"network-flow-summary 192.0.2.10", "network-flow-summary 192.0.2.11", "dns-summary a.test"},
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    Start(c.yaml);
    // Set for each case, since neither Start nor clear() touches these three. The budget left by
    // the previous case would otherwise carry over, as would its counts.
    queue_.budget = c.budget;
    queue_.refused = 0;
    queue_.admitted = 0;
    for (const char* d : {"a", "b", "c", "d"}) {
      dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({d, "test"}), 1)));
    }
    flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.10", 443));
    flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.11", 443));
    summaries_->flushAggregates(false);
    std::vector<std::string> got;
    for (const Event& e : queue_.events()) {
      // Direct flow events come in through Enqueue, which takes nothing from the budget. This is
      // why they appear even after it is spent, and why the two counts below leave them out.
      if (e.operation == "network-connection-close") continue;  // not under test here
      // A DNS event or summary is labelled by its domain, a flow summary by its destination, as it
      // has no domain.
      got.push_back(e.operation + " " + (e.dns_domain.empty() ? e.ip_dst_address : e.dns_domain));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(queue_.admitted, static_cast<int>(c.want.size()));
    EXPECT_EQ(queue_.refused, c.wantRefused);
  }
}

// The writer counts an event refused before it was built exactly as one
// refused after: emitted and dropped by the rate limit.
TEST_F(AgentTest, SpentRateBudgetCountsLikeTheWriter) {
  Start("aggregate:\n  enabled: false\n");
  output::testing::FakeClock clock;
  output::Stats stats;
  output::Options opts;
  opts.MaxPerSecond = 2;
  auto w = output::Writer::New(std::make_shared<output::testing::FakeSink>(), opts, stats, nullptr,
                               &clock);
  ASSERT_TRUE(w.has_value());
  WriterQueue q(**w);
  DNSHandler h(*store_, q, *aggr_, "9.9.9");
  for (int i = 0; i < 5; i++) {
    h.onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  }
  EXPECT_EQ(stats.Emitted.load(), 5u);
  EXPECT_EQ(stats.DroppedRate.load(), 3u);
  clock.Advance(std::chrono::seconds(1));
  h.onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  EXPECT_EQ(stats.Emitted.load(), 6u);
  EXPECT_EQ(stats.DroppedRate.load(), 3u);
}

TEST_F(AgentTest, DNSSummaryKeepsTheResponseOfTheWindow) {
  Start("aggregate:\n  window_seconds: 5\n");
  dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  dns_->onDNS(Obs("10.0.0.53", 53, "10.0.0.5", 33000,
                  Response(0, Name({"www", "example", "test"}), 1, {A(203, 0, 113, 7)})));
  // A later query without RD: answers and rcode stay, flags are the last
  // non-empty ones (the response's).
  dns_->onDNS(Obs("10.0.0.5", 33002, "10.0.0.53", 53,
                  Query(Name({"www", "example", "test"}), 1, /*flags=*/0)));
  dns_->onDNS(Obs("10.0.0.6", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 28)));
  // With aggregation on, a DNS message gives no event of its own, not even the first one for a
  // name. Everything waits for the flush.
  EXPECT_TRUE(queue_.events().empty());

  summaries_->flushAggregates(false);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  const std::string json = event::ToJSON(ev[0]);
  // No outcome key between the operation and the host name.
  EXPECT_NE(json.find("\"operation\":\"dns-summary\",\"host_name\""), std::string::npos) << json;
  // The row joins three messages: the query from port 33000, its response, and the query from port
  // 33002. The client's port therefore does not split rows and is not shown. The two times come
  // from the clock, so the expected text borrows them from the event itself.
  EXPECT_EQ(json.substr(json.find("\"ip_src_address\"")),
            "\"ip_src_address\":\"10.0.0.5\",\"network_protocol\":\"UDP\","
            "\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\","
            "\"dns_answers\":\"203.0.113.7\",\"dns_rcode\":\"NOERROR\",\"dns_flags\":\"QR,RD,RA\","
            "\"event_count\":3,\"event_first_seen\":\"" +
                ev[0].event_first_seen + "\",\"event_last_seen\":\"" + ev[0].event_last_seen +
                "\",\"event_window_sec\":5}");
  EXPECT_EQ(ev[1].dns_domain, "a.test");
  EXPECT_EQ(ev[1].dns_type, "AAAA");
  EXPECT_EQ(ev[1].event_count, 1u);
}

// The same question over UDP and over TCP makes two rows, each summary naming
// the transport its messages came over.
TEST_F(AgentTest, DNSSummaryRowsKeepTheirTransport) {
  Start("");
  // The three messages differ only in client port and transport. As ports do not split rows, the
  // transport is the only thing left that can.
  const auto query = [](uint16_t port, bool tcp) {
    capture::Observation o =
        Obs("10.0.0.5", port, "10.0.0.53", 53, Query(Name({"big", "example", "test"}), 1));
    if (tcp) o.Proto = capture::kProtoTCP;
    return o;
  };
  dns_->onDNS(query(33000, false));
  dns_->onDNS(query(33001, true));
  dns_->onDNS(query(33002, true));
  summaries_->flushAggregates(false);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  // The TCP row comes first because it counts 2 messages against 1, although the UDP message
  // arrived earlier.
  EXPECT_EQ(ev[0].network_protocol, "TCP");
  EXPECT_EQ(ev[0].event_count, 2u);
  EXPECT_EQ(ev[1].network_protocol, "UDP");
  EXPECT_EQ(ev[1].event_count, 1u);
  for (const auto& e : ev) EXPECT_EQ(e.dns_domain, "big.example.test");
}

// A flush queues every flow summary before any DNS summary, whatever the
// counts: collectors read the flow block of a window first.
TEST_F(AgentTest, FlushQueuesFlowSummariesBeforeDNSSummaries) {
  Start("");
  for (int i = 0; i < 3; i++) {
    dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  }
  flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.10", 443));
  flows_->onFlow(MakeFlow(flows::FlowClosed, 17, "10.0.0.1", 1, "192.0.2.11", 53));
  flows_->onFlow(MakeFlow(flows::FlowClosed, 17, "10.0.0.1", 2, "192.0.2.11", 53));
  // Drops any detail events that the flows above produced, so that the list below holds summaries
  // only.
  queue_.clear();
  summaries_->flushAggregates(false);
  std::vector<std::string> got;
  for (const auto& e : queue_.events()) got.push_back(e.operation + " " + e.ip_dst_address);
  EXPECT_EQ(got, (std::vector<std::string>{"network-flow-summary 192.0.2.11",
                                           "network-flow-summary 192.0.2.10", "dns-summary "}));
}

// --- summaries and reload interplay --------------------------------------

TEST_F(AgentTest, FlushFollowsTheCurrentSnapshot) {
  Start("aggregate:\n  window_seconds: 30\n");
  // Keeps the lines logged by the two reloads below out of the test's output; its text is not
  // examined.
  LogCapture log;
  flows_->onFlow(MakeFlow(flows::FlowNew, 6, "10.0.0.1", 1, "192.0.2.10", 443));
  queue_.clear();

  // Aggregation switched off by a reload: the flush drains nothing and
  // counts no overflow; the row waits in the table.
  WriteConfig("aggregate:\n  enabled: false\n");
  // The reload replaces the configuration only. The aggregator is still the one that Start built,
  // which is why the row collected before can outlast the period with aggregation off.
  Reload();
  summaries_->flushAggregates(true);
  EXPECT_TRUE(queue_.events().empty());
  EXPECT_EQ(aggr_->Overflows(), 0u);
  // With aggregation off the handler emits directly.
  flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.10", 443));
  ASSERT_EQ(queue_.events().size(), 1u);
  EXPECT_EQ(queue_.events()[0].operation, "network-connection-close");
  queue_.clear();

  // Switched on again with another window: the old row comes out, carrying
  // the new window length; an early flush counts an overflow.
  WriteConfig("aggregate:\n  window_seconds: 9\n");
  Reload();
  summaries_->flushAggregates(true);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_window_sec, 9);
  EXPECT_EQ(ev[0].event_first_seen, "2025-03-01T08:15:30.250Z");
  EXPECT_EQ(aggr_->Overflows(), 1u);
}

// A handler thread's own reference to the snapshot: refreshed by every
// reload, whichever thread reloaded, and never mixed up between two stores
// (tests and restarts make several, one after the other or side by side).
TEST_F(AgentTest, CurrentSnapshotPerThread) {
  Start("aggregate:\n  window_seconds: 30\n");
  // Given its configuration directly, so `path_` is not read here. Its window is the default one,
  // which tells its answers apart from those of `store_`, set to 30.
  auto other = std::make_unique<ConfigStore>(
      std::make_shared<const config::Config>(config::Default()), path_);
  // current() runs on whichever thread calls this lambda, so the same helper checks the main
  // thread and the handler threads.
  const auto window = [](const ConfigStore& s) {
    return std::to_string(s.current().Aggregate.WindowSeconds);
  };
  std::string seen;
  // Reading the first store again after the second shows that a reference remembered for one store
  // is not handed out for the other. `seen` is read only after the join, so it needs no lock.
  std::thread([&] { seen = window(*store_) + "," + window(*other) + "," + window(*store_); })
      .join();
  EXPECT_EQ(seen, "30," + std::to_string(config::Default().Aggregate.WindowSeconds) + ",30");
  // The handler thread holds the old snapshot before the reload.
  std::promise<void> held, reloaded;
  // The two promises fix the order: the thread reads the old value, the main thread reloads, the
  // thread reads again. Without `held` the reload might come before the first read, and without
  // `reloaded` the second read might come before the reload; in either case "30,9" would no longer
  // be certain.
  std::thread handler([&, ready = reloaded.get_future()]() mutable {
    const std::string before = window(*store_);
    held.set_value();
    ready.wait();
    seen = before + "," + window(*store_);
  });
  held.get_future().wait();
  WriteConfig("aggregate:\n  window_seconds: 9\n");
  Reload();
  reloaded.set_value();
  handler.join();
  EXPECT_EQ(seen, "30,9");
  EXPECT_EQ(window(*store_), "9");
}

// --- status events -------------------------------------------------------

TEST_F(AgentTest, HeartbeatCarriesEveryCounter) {
  Start("");
  stats_.Sent = 11;
  stats_.Spooled = 4;
  stats_.DroppedQueue = 1;
  stats_.DroppedRate = 2;
  stats_.DroppedSpool = 3;
  capture_.drops = 6;
  watcher_.enobufs = 7;
  watcher_.ctNew = 8;
  watcher_.ctDestroy = 9;
  // An inbound flow, which the default configuration filters out. It is still counted as seen, so
  // `event_flows_emitted` becomes 1 without an event having been queued.
  flows_->onFlow(MakeFlow(flows::FlowNew, 6, "192.0.2.20", 1, "10.0.0.1", 22, false));
  dns_->onDNS(Obs("10.0.0.5", 1, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  // Two bytes are too short for a DNS message. This is a parse error and leaves
  // `event_dns_emitted` at 1.
  dns_->onDNS(Obs("10.0.0.5", 1, "10.0.0.53", 53, {1, 2}));
  (void)aggr_->Drain(true);
  // The early drain just before is what makes `event_agg_overflows` 1. `event_dropped_output` adds
  // up the three ways of losing an event on the output side: queue 1, rate limit 2 and spool 3,
  // together 6.
  status_->emitHeartbeat();

  auto st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  const std::string json = event::ToJSON(st[0]);
  EXPECT_EQ(json.substr(json.find("\"event_flows_emitted\"")),
            "\"event_flows_emitted\":1,\"event_dns_emitted\":1,\"event_dropped_packets\":6,"
            "\"event_netlink_enobufs\":7,\"event_sent\":11,\"event_spooled\":4,"
            "\"event_dropped_output\":6,\"event_agg_overflows\":1,\"event_ct_new\":8,"
            "\"event_ct_destroy\":9,\"event_config_hash\":\"" +
                store_->cfg()->Hash() + "\",\"event_conntrack_acct\":true}");
  EXPECT_EQ(st[0].operation, "agent-heartbeat");
  EXPECT_EQ(st[0].outcome, "success");
  // Not a second has passed: the uptime key is left out.
  EXPECT_EQ(st[0].event_uptime_sec, 0);
}

// The kernel drops of the TCP/53 capture count with the UDP capture's; without
// that capture the count is the UDP capture's alone.
TEST_F(AgentTest, HeartbeatDroppedPacketsIncludeTheTcpCapture) {
  // Set before Start, which only takes the fakes' addresses. The values hold for both rounds, and
  // the first round expects 6 because the second capture is not connected, even though it already
  // stands at 40.
  capture_.drops = 6;
  tcpCapture_.drops = 40;
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp);
    Start("", Setup{.tcpCapture = tcp});
    // The queue outlives the rebuild, so without this the second round would find two heartbeats.
    queue_.clear();
    status_->emitHeartbeat();
    ASSERT_EQ(queue_.always().size(), 1u);
    EXPECT_EQ(queue_.always()[0].event_dropped_packets, std::optional<uint64_t>(tcp ? 46 : 6));
  }
}

TEST_F(AgentTest, HeartbeatWithoutWatcherOrCapture) {
  Start("", Setup{.acct = false, .watcher = false, .capture = false});
  status_->emitHeartbeat();
  auto st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  // Counters without a source are still written, as 0. The conntrack fields checked further down
  // are left out altogether, so that a reader can tell "not watched" from "nothing happened".
  EXPECT_EQ(st[0].event_dropped_packets, std::optional<uint64_t>(0));
  EXPECT_EQ(st[0].event_netlink_enobufs, std::optional<uint64_t>(0));
  EXPECT_EQ(st[0].event_flows_emitted, std::optional<uint64_t>(0));
  EXPECT_FALSE(st[0].event_ct_new.has_value());
  EXPECT_FALSE(st[0].event_ct_destroy.has_value());
  EXPECT_FALSE(st[0].event_conntrack_acct.has_value());
}

TEST_F(AgentTest, StartupEventAndMessage) {
  struct Case {
    const char* name;
    const char* yaml;
    bool watcher, capture;
    const char* modes;
    const char* msgTail;  // after "tnw-ferrowatch 9.9.9 started; "
  } kCases[] = {
      {"both", "", true, true, "flows,dns", "output=stdout; dns-scope=all; self-exclusion=:0"},
      {"flows only", "", true, false, "flows", "output=stdout; dns-scope=off; self-exclusion=:0"},
      {"dns only", "", false, true, "dns", "output=stdout; dns-scope=all; self-exclusion=:0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    Start(c.yaml, Setup{.acct = false, .watcher = c.watcher, .capture = c.capture});
    // Begins after Start, so that the captured log holds the startup line alone and can be
    // compared as a whole.
    LogCapture log;
    status_->emitStartup(c.modes, "stdout");
    auto st = queue_.always();
    ASSERT_EQ(st.size(), 1u);
    const std::string msg = std::string("tnw-ferrowatch 9.9.9 started; ") + c.msgTail;
    EXPECT_EQ(st[0].message_text, msg);
    EXPECT_EQ(log.text(), "tnw-ferrowatch: " + msg + "\n");
    EXPECT_EQ(st[0].operation, "agent-startup");
    EXPECT_EQ(st[0].event_capture_modes, c.modes);
    EXPECT_EQ(st[0].event_config_hash, store_->cfg()->Hash());
    EXPECT_EQ(st[0].event_interfaces, c.capture ? "eth0,eth1" : "");
    // Accounting is off in every row. With a watcher that is reported as false; without one the
    // field is absent, since the question does not arise.
    EXPECT_EQ(st[0].event_conntrack_acct,
              c.watcher ? std::optional<bool>(false) : std::optional<bool>());
  }
}

TEST_F(AgentTest, StartupMessageNamesTheCollectorEndpoint) {
  WriteConfig("");
  {
    std::ofstream f(path_, std::ios::trunc);
    // Written in full because the base text fixes the mode to stdout. The enclosing block closes
    // the stream, so that the file is complete before Build reads it.
    f << "host_name: h\noutput:\n  mode: collector\n  url: https://[2001:db8::1]:999/in\n";
  }
  Build(Setup{.acct = false, .watcher = false, .capture = false, .version = "1"});
  LogCapture log;
  status_->emitStartup("dns", "http https://[2001:db8::1]:999/in");
  // The output description is printed exactly as it was passed in. The self-exclusion is the URL's
  // address without its brackets, joined to the port by a colon: `[2001:db8::1]:999` becomes
  // `2001:db8::1:999`. at(0) throws if no event was queued, so the test fails instead of reading
  // past the end.
  EXPECT_EQ(queue_.always().at(0).message_text,
            "tnw-ferrowatch 1 started; output=http https://[2001:db8::1]:999/in; dns-scope=off; "
            "self-exclusion=2001:db8::1:999");
}

// --- reload --------------------------------------------------------------

TEST(AgentRestartNeeded, NamesTheGroupsInOrder) {
  struct Case {
    const char* name;
    void (*change)(config::Config&);
    std::vector<std::string> want;
  } kCases[] = {
      {"nothing", [](config::Config&) {}, {}},
      {"token only", [](config::Config& c) { c.Output.Token = "x"; }, {}},
      {"batch size only", [](config::Config& c) { c.Output.BatchSize = 1; }, {}},
      {"interfaces reordered",
       [](config::Config& c) {
         c.Capture.DNS.Interfaces = {"eth1", "eth0"};
       },
       {"capture.dns"}},
      {"dns disabled", [](config::Config& c) { c.Capture.DNS.Enabled = false; }, {"capture.dns"}},
      {"scope", [](config::Config& c) { c.Capture.DNS.Scope = "all"; }, {"capture.dns"}},
      {"flows and url",
       [](config::Config& c) {
         c.Capture.Flows.Enabled = false;
         c.Output.URL = "https://other/";
       },
       {"capture.flows.enabled", "output"}},
      {"mode", [](config::Config& c) { c.Output.Mode = "ingest"; }, {"output"}},
      {"all three",
       [](config::Config& c) {
         c.Output.Mode = "stdout";
         c.Capture.Flows.Enabled = false;
         c.Capture.DNS.Interfaces = {"eth0"};
       },
       {"capture.dns", "capture.flows.enabled", "output"}},
      {"dns over tcp", [](config::Config& c) { c.Capture.DNS.TCP = true; }, {"capture.dns"}},
      {"syslog transport",
       [](config::Config& c) { c.Output.Syslog.Transport = "relp"; },
       {"output"}},
      {"syslog facility", [](config::Config& c) { c.Output.Syslog.Facility = "local0"; }, {"output"}},
      {"attribution", [](config::Config& c) { c.Enrich.Attribution = true; }, {"enrich"}},
      {"name table size",
       [](config::Config& c) { c.Enrich.DNSNamesMaxEntries = 10; },
       {"enrich"}},
      {"health timeout", [](config::Config& c) { c.DNSHealth.TimeoutSeconds = 9; }, {"dns_health"}},
      {"metrics endpoint",
       [](config::Config& c) { c.Metrics.Listen = "127.0.0.1:9100"; },
       {"metrics.listen"}},
      {"every new group after the old ones",
       [](config::Config& c) {
         c.Metrics.Listen = "127.0.0.1:9100";
         c.Enrich.DNSNames = true;
         c.DNSHealth.Enabled = true;
         c.Output.Mode = "stdout";
         c.Capture.DNS.TCP = true;
       },
       {"capture.dns", "output", "enrich", "dns_health", "metrics.listen"}},
  };
  config::Config base = config::Default();
  base.Capture.DNS.Interfaces = {"eth0", "eth1"};
  base.Output.URL = "https://collector/";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config next = base;
    c.change(next);
    EXPECT_EQ(restartNeeded(base, next), c.want);
  }
}

TEST_F(AgentTest, ReloadUnchangedChangedAndBroken) {
  Start("aggregate:\n  window_seconds: 3\n");
  const std::string h0 = store_->cfg()->Hash();
  {
    LogCapture log;
    // Reloading an unchanged file is not skipped: it logs and queues an event as usual, with the
    // same hash on both sides of the arrow.
    Reload();
    EXPECT_EQ(log.text(), "tnw-ferrowatch: config reloaded (hash " + h0 + " -> " + h0 + ")\n");
  }
  auto st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].operation, "agent-startup");
  EXPECT_EQ(st[0].outcome, "success");
  EXPECT_EQ(st[0].event_config_hash, h0);
  EXPECT_EQ(st[0].message_text, "config reloaded (hash " + h0 + " -> " + h0 + ")");
  // A reload reuses the operation name of the real startup event. The empty capture modes are one
  // way to tell the two apart.
  EXPECT_EQ(st[0].event_capture_modes, "");

  // New host name and restart-worthy changes.
  queue_.clear();
  {
    std::ofstream f(path_, std::ios::trunc);
    // Written in full, as the base text already sets the host name. Turning flows off and changing
    // the DNS interfaces touch two groups that need a restart.
    f << "host_name: renamed\noutput:\n  mode: stdout\ncapture:\n  flows:\n    enabled: false\n"
         "  dns:\n    interfaces: [lo]\n";
  }
  std::string h1;
  {
    LogCapture log;
    Reload();
    // Read before the log is compared, since the expected line contains the new hash.
    h1 = store_->cfg()->Hash();
    EXPECT_NE(h1, h0);
    EXPECT_EQ(log.text(), "tnw-ferrowatch: config reloaded (hash " + h0 + " -> " + h1 +
                              "); these need a restart to take effect: capture.dns, "
                              "capture.flows.enabled\n");
  }
  st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  // The new host name applies at once, in the very event that reports the reload. Only the groups
  // named in the log line wait for a restart.
  EXPECT_EQ(st[0].host_name, "renamed");
  EXPECT_EQ(st[0].event_config_hash, h1);

  // Broken file: the previous snapshot stays, the event tells why.
  queue_.clear();
  // This file also goes back to the base host name, testhost. The event below still says renamed,
  // which shows that nothing of a rejected file is used.
  WriteConfig("aggregate:\n  window_seconds: 0\n");
  {
    LogCapture log;
    Reload();
    EXPECT_EQ(log.text(),
              "tnw-ferrowatch: reload FAILED, keeping the previous config: "
              "aggregate.window_seconds must be >= 1\n");
  }
  EXPECT_EQ(store_->cfg()->Hash(), h1);
  st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].operation, "application-error");
  EXPECT_EQ(st[0].outcome, "failure");
  EXPECT_EQ(st[0].host_name, "renamed");
  EXPECT_EQ(st[0].error_message, "aggregate.window_seconds must be >= 1");
  EXPECT_EQ(st[0].message_text, "config reload failed; continuing with the previous configuration");
  // A failed reload puts no configuration in force, so its event carries no hash.
  EXPECT_EQ(st[0].event_config_hash, "");

  // A deleted file fails the same way with the read error.
  queue_.clear();
  ::unlink(path_.c_str());
  {
    LogCapture log;
    Reload();
  }
  st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  // rfind with position 0 matches only at the very start, so this tests the prefix. What follows
  // it is the system's own description of the error and is left open.
  EXPECT_EQ(st[0].error_message.rfind("read config: ", 0), 0u) << st[0].error_message;
  EXPECT_EQ(store_->cfg()->Hash(), h1);
  // After two failed reloads the heartbeat still reports the hash of the last configuration that
  // loaded. It is the newest status event, hence back().
  status_->emitHeartbeat();
  EXPECT_EQ(queue_.always().back().event_config_hash, h1);
}

}  // namespace
}  // namespace agent
