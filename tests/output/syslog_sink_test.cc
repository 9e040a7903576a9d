// The syslog sink against Debian's rsyslog, started by the test on loopback
// ports with its own configuration and directory: TCP, TLS, RELP and UDP,
// a receiver killed and started again, and receivers that cannot take the
// messages.
#include "output/syslog_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event/event.h"
#include "output/batch.h"
#include "output/syslog_format.h"
#include "output/peers.h"
#include "output/relp.h"
#include "output/rsyslog.h"
#include "output/test_server.h"

namespace output {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::haveRsyslog;
using testing::Rsyslog;
using testing::TestPKI;
namespace fs = std::filesystem;

event::Event makeEvent(int i) {
  event::Event e;
  e.Stamp("host-a", "0.5.6", std::chrono::system_clock::time_point(1740816930250ms + i * 1ms));
  switch (i % 4) {
    case 0:
      e.operation = "network-connection";
      e.outcome = "success";
      e.ip_src_address = "192.0.2.1";
      e.ip_dst_address = "198.51.100.7";
      e.ip_dst_port = 443;
      e.network_protocol = "TCP";
      break;
    case 1:
      e.operation = "dns-query";
      e.outcome = "failure";
      e.dns_domain = "nx.example.test";
      e.dns_rcode = "NXDOMAIN";
      break;
    case 2:
      e.operation = "agent-heartbeat";
      e.outcome = "success";
      break;
    default:
      e.operation = "dns-query";  // a query: no outcome
      e.dns_domain = "we\"ird \\name <&>.example.test";
      break;
  }
  e.message_text = "event " + std::to_string(i);
  return e;
}

// Facility daemon (3): informational 6, warning 4, notice 5.
int wantPRI(int i) {
  switch (i % 4) {
    case 1: return 3 * 8 + 4;
    case 2: return 3 * 8 + 5;
    default: return 3 * 8 + 6;
  }
}

Batch makeBatch(int first, int n) {
  Batch b;
  for (int i = first; i < first + n; i++) b.Add(makeEvent(i));
  return b;
}

// Checks every field rsyslog parsed against event `first + k` for line k.
void expectMessages(const std::vector<std::string>& lines, int first, int n) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(n));
  const std::string pid = std::to_string(::getpid());
  for (int k = 0; k < n; k++) {
    SCOPED_TRACE("message " + std::to_string(k));
    const event::Event e = makeEvent(first + k);
    Batch one;
    one.Add(e);
    const std::string want = "1|" + std::to_string(wantPRI(first + k)) + "|host-a|tnw-ferrowatch|" +
                             pid + "|" + e.operation + "|-|" + std::string(one.element(0));
    EXPECT_EQ(lines[k], want);
  }
}

class OutputSyslogSink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new TestPKI(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    if (!haveRsyslog()) GTEST_SKIP() << "rsyslogd is not installed";
    char tmpl[] = "/tmp/fw-syslog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    rs = std::make_unique<Rsyslog>(dir, pki->ok ? pki : nullptr, /*directRELP=*/true);
    ASSERT_TRUE(rs->start()) << "rsyslogd did not come up";
  }
  void TearDown() override {
    rs.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  SyslogOptions options(SyslogTransport t, uint16_t port) const {
    SyslogOptions o;
    o.Host = "127.0.0.1";
    o.Port = std::to_string(port);
    o.Transport = t;
    o.Timeout = 5s;
    if (t == SyslogTransport::kTLS) o.TLS.CAFile = pki->caCert;
    return o;
  }

  static TestPKI* pki;
  std::string dir;
  std::unique_ptr<Rsyslog> rs;
};
TestPKI* OutputSyslogSink::pki = nullptr;

TEST_F(OutputSyslogSink, EveryEventArrivesOnceInOrderOnEachTransport) {
  const Rsyslog::Ports& p = rs->ports();
  struct Case {
    const char* input;
    SyslogTransport transport;
    uint16_t port;
  } const kCases[] = {
      {"tcp", SyslogTransport::kTCP, p.tcp},
      {"relp", SyslogTransport::kRELP, p.relp},
      // The receiver the README recommends for RELP: the action runs in the
      // input's thread.
      {"relpdirect", SyslogTransport::kRELP, p.relpDirect},
      {"udp", SyslogTransport::kUDP, p.udp},
      {"tls", SyslogTransport::kTLS, p.tls},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    if (c.port == 0) continue;  // no certificates for TLS
    auto sink = NewSyslogSink(options(c.transport, c.port));
    ASSERT_TRUE(sink) << sink.error().text();
    // Two batches on one connection, the second more than twice the RELP
    // window, so that responses are read while more messages go out.
    auto st = (*sink)->DeliverBatch(makeBatch(0, 40));
    ASSERT_TRUE(st) << st.error().text();
    // UDP is best effort: a burst larger than the receiver's socket buffer
    // would lose datagrams on the way, which is not what this checks.
    const int big = c.transport == SyslogTransport::kUDP ? 100 : 2500;
    st = (*sink)->DeliverBatch(makeBatch(40, big));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ((*sink)->LastDropped(), 0u);
    expectMessages(rs->lines(c.input, 40 + big), 0, 40 + big);
  }
}

TEST_F(OutputSyslogSink, SpooledBodyIsSplitAndSentLikeAFreshBatch) {
  auto sink = NewSyslogSink(options(SyslogTransport::kRELP, rs->ports().relp));
  ASSERT_TRUE(sink);
  const Batch b = makeBatch(0, 8);
  ASSERT_TRUE((*sink)->Deliver(b.body()));
  expectMessages(rs->lines("relp", 8), 0, 8);

  auto bad = (*sink)->Deliver("[{\"timestamp\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE((*sink)->LastRefusalPermanent());
}

TEST_F(OutputSyslogSink, TooLongForADatagramIsCountedAndLeftOutWhole) {
  auto sink = NewSyslogSink(options(SyslogTransport::kUDP, rs->ports().udp));
  ASSERT_TRUE(sink);
  Batch b;
  b.Add(makeEvent(0));
  event::Event huge = makeEvent(1);
  huge.message_text.assign(70000, 'x');
  b.Add(huge);
  b.Add(makeEvent(2));
  ASSERT_TRUE((*sink)->DeliverBatch(b));
  EXPECT_EQ((*sink)->LastDropped(), 1u);
  EXPECT_EQ((*sink)->DroppedTooLong(), 1u);
  const auto lines = rs->lines("udp", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message_text\":\"event 0\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"message_text\":\"event 2\""), std::string::npos);
}

// kill -9 of the receiver in the middle of a stream of batches, then a new
// one on the same port: every batch that was refused is sent again (as the
// writer does from its spool) and nothing is lost; what arrives twice is at
// most the batch that was in flight at the kill.
TEST_F(OutputSyslogSink, RELPLosesNothingThroughAReceiverRestart) {
  auto sink = NewSyslogSink(options(SyslogTransport::kRELP, rs->ports().relp));
  ASSERT_TRUE(sink);
  constexpr int kBatches = 40, kPer = 50;
  int refused = 0;
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    std::this_thread::sleep_for(30ms);
    rs->kill(SIGKILL);
    killed = true;
  });
  std::vector<int> retry;
  for (int b = 0; b < kBatches; b++) {
    if (!(*sink)->DeliverBatch(makeBatch(b * kPer, kPer))) {
      refused++;
      retry.push_back(b);
    }
    if (b == kBatches / 2) {
      while (!killed) std::this_thread::sleep_for(5ms);
    }
  }
  killer.join();
  ASSERT_GT(refused, 0) << "the kill came too late to matter";
  ASSERT_TRUE(rs->start());
  for (int b : retry) {
    auto st = (*sink)->DeliverBatch(makeBatch(b * kPer, kPer));
    ASSERT_TRUE(st) << st.error().text();
  }
  const auto lines = rs->lines("relp", kBatches * kPer);
  std::map<std::string, int> seen;
  for (const auto& l : lines) seen[l.substr(l.find("\"message_text\""))]++;
  int dups = 0;
  for (int i = 0; i < kBatches * kPer; i++) {
    auto it = seen.find("\"message_text\":\"event " + std::to_string(i) + "\"}");
    ASSERT_NE(it, seen.end()) << "event " << i << " was lost";
    dups += it->second - 1;
  }
  // Only messages of batches that were refused can come twice: they may have
  // been written (not acknowledged) before the kill.
  EXPECT_LE(dups, refused * kPer);
}

TEST_F(OutputSyslogSink, ReceiversThatCannotTakeTheMessagesAreClearErrors) {
  // Nothing listens there.
  {
    auto sink = NewSyslogSink(options(SyslogTransport::kTCP, freePort(SOCK_STREAM)));
    ASSERT_TRUE(sink);
    auto st = (*sink)->DeliverBatch(makeBatch(0, 3));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("connect: Connection refused"), std::string::npos)
        << st.error().text();
    EXPECT_EQ((*sink)->LastFailureCause(), FailureCause::kNetwork);
  }
  // A TLS receiver whose certificate comes from a CA we do not trust.
  if (rs->ports().tls != 0) {
    SyslogOptions o = options(SyslogTransport::kTLS, rs->ports().tls);
    o.TLS.CAFile = pki->otherCaCert;
    auto sink = NewSyslogSink(o);
    ASSERT_TRUE(sink);
    auto st = (*sink)->DeliverBatch(makeBatch(0, 3));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos)
        << st.error().text();
    EXPECT_TRUE(rs->lines("tls", 0).empty());
  }
}

// A receiver that reads a little and hangs up on every connection: RELP never
// counts such a batch as delivered, and plain TCP notices the hang-up before
// it writes the next batch instead of losing that one too.
TEST_F(OutputSyslogSink, ReceiverThatHangsUpOnEveryMessage) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread srv([&] {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      accepted++;
      char buf[64];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
  const std::string port = std::to_string(ntohs(a.sin_port));

  SyslogOptions o = options(SyslogTransport::kRELP, 0);
  o.Port = port;
  o.Timeout = 2s;
  auto relp = NewSyslogSink(o);
  ASSERT_TRUE(relp);
  for (int i = 0; i < 3; i++) EXPECT_FALSE((*relp)->DeliverBatch(makeBatch(0, 5)));

  o.Transport = SyslogTransport::kTCP;
  auto tcp = NewSyslogSink(o);
  ASSERT_TRUE(tcp);
  int failed = 0;
  for (int i = 0; i < 6; i++) {
    if (!(*tcp)->DeliverBatch(makeBatch(0, 2000))) failed++;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(failed, 0);
  stop = true;
  srv.join();
  ::close(lfd);
  // Every attempt after a hang-up came on a fresh connection.
  EXPECT_GE(accepted.load(), 3 + 6 - 1);
}

TEST(OutputSyslogFormat, HeaderFieldsComeFromTheEventAndAlwaysParse) {
  SyslogFormat f;
  f.facility = 16;  // local0
  f.procID = "42";
  struct Case {
    const char* name;
    std::string object;
    std::string want;
  } const kCases[] = {
      {"plain", R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network","operation":"network-connection","outcome":"success","host_name":"web-1","message_text":"x"})",
       R"(<134>1 2025-03-01T08:15:30.250Z web-1 tnw-ferrowatch 42 network-connection - )"},
      {"failure is warning", R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network","operation":"dns-query","outcome":"failure","host_name":"web-1"})",
       R"(<132>1 2025-03-01T08:15:30.250Z web-1 tnw-ferrowatch 42 dns-query - )"},
      {"status is notice", R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network","operation":"agent-startup","outcome":"success","host_name":"web-1"})",
       R"(<133>1 2025-03-01T08:15:30.250Z web-1 tnw-ferrowatch 42 agent-startup - )"},
      {"no outcome, no host", R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network","operation":"dns-query","dns_domain":"a"})",
       R"(<134>1 2025-03-01T08:15:30.250Z - tnw-ferrowatch 42 dns-query - )"},
      {"blank host name bytes", R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network","operation":"x","host_name":"my host"})",
       R"(<134>1 2025-03-01T08:15:30.250Z my_host tnw-ferrowatch 42 x - )"},
      {"escaped host is nil", R"({"timestamp":"2025-03-01T08:15:30.250Z","type":"network","operation":"x","host_name":"a\"b"})",
       R"(<134>1 2025-03-01T08:15:30.250Z - tnw-ferrowatch 42 x - )"},
      {"odd timestamp and long msgid", R"({"timestamp":"","type":"network","operation":"an-operation-name-longer-than-32-chars"})",
       R"(<134>1 - - tnw-ferrowatch 42 - - )"},
      {"not an event", "[1,2]", "<134>1 - - tnw-ferrowatch 42 - - "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendSyslogMessage(out, f, c.object);
    EXPECT_EQ(out, c.want + c.object);
  }
}

}  // namespace
}  // namespace output

namespace output {
namespace {

// Every prefix of a whole frame is "not yet", the whole frame is taken with
// nothing after it, and bytes that cannot start a frame are refused at once.
TEST(OutputRELPFrame, WholeIncompleteAndMalformed) {
  const std::string frames[] = {
      "1 rsp 6 200 OK\n",
      "42 rsp 0\n",
      "0 serverclose 0\n",
      [] {
        const std::string offers =
            "200 OK\nrelp_version=0\nrelp_software=librelp,1.11.0\ncommands=syslog";
        return "999999999 rsp " + std::to_string(offers.size()) + " " + offers + "\n";
      }(),
  };
  for (const std::string& whole : frames) {
    SCOPED_TRACE(whole);
    for (size_t n = 0; n < whole.size(); n++) {
      RELPFrame f;
      auto r = ParseRELPFrame(std::string_view(whole).substr(0, n), &f);
      ASSERT_TRUE(r) << n << ": " << r.error().text();
      EXPECT_EQ(*r, 0u) << n;
    }
    RELPFrame f;
    auto r = ParseRELPFrame(whole + "7 rsp 6 200 OK\n", &f);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, whole.size());
  }
  RELPFrame f;
  ASSERT_EQ(ParseRELPFrame("42 rsp 6 200 OK\n", &f).value(), 16u);
  EXPECT_EQ(f.txnr, 42u);
  EXPECT_EQ(f.command, "rsp");
  EXPECT_EQ(f.data, "200 OK");

  const char* kMalformed[] = {
      "x rsp 0\n",           // no transaction number
      "1234567890 rsp 0\n",  // ten digits
      "1 RSP 0\n",           // commands are lower case
      "1  rsp 0\n",          // empty command
      "1 rsp x\n",           // no length
      "1 rsp 70000 ",        // longer than any response
      "1 rsp 3 200X",        // data not followed by LF
      "1 rsp 3x200\n",       // no blank before the data
  };
  for (const char* m : kMalformed) {
    SCOPED_TRACE(m);
    auto bad = ParseRELPFrame(m, &f);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "relp: malformed response");
  }
}

TEST(OutputRELPFrame, ResponsesAnswerTheirCommand) {
  struct Case {
    RELPFrame f;
    uint32_t txnr;
    const char* err;  // null: accepted
  } const kCases[] = {
      {{3, "rsp", "200 OK"}, 3, nullptr},
      {{3, "rsp", "500 no space\nmore"}, 3, "relp: the receiver refused: 500 no space"},
      {{4, "rsp", "200 OK"}, 3, "relp: unexpected frame 4 rsp while waiting for the response to 3"},
      {{0, "serverclose", ""}, 3, "relp: the receiver closed the session"},
  };
  for (const Case& c : kCases) {
    auto st = CheckRELPResponse(c.f, c.txnr);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  std::string out;
  AppendRELPFrame(out, 7, "syslog", "<30>1 - - - - - - {}");
  AppendRELPFrame(out, 8, "close", "");
  EXPECT_EQ(out, "7 syslog 20 <30>1 - - - - - - {}\n8 close 0\n");
}

}  // namespace
}  // namespace output

namespace output {
namespace {

TEST(OutputConnectedPeers, NotedPeersAreFoundUnmappedAndBounded) {
  ConnectedPeers p;
  const net::IPAddr a = *net::IPAddr::Parse("192.0.2.7");
  EXPECT_FALSE(p.Contains(a, 443));
  p.Note(*net::IPAddr::Parse("::ffff:192.0.2.7"), 443);
  EXPECT_TRUE(p.Contains(a, 443));
  EXPECT_FALSE(p.Contains(a, 444));
  for (int i = 0; i < 40; i++) p.Note(net::IPAddr::V4(198, 51, 100, static_cast<uint8_t>(i)), 1);
  // The oldest went first; the newest are there.
  EXPECT_FALSE(p.Contains(a, 443));
  EXPECT_TRUE(p.Contains(net::IPAddr::V4(198, 51, 100, 39), 1));
}

// A receiver that takes only clients with a certificate of its CA: the
// sink's certificate from output.client_cert gets the messages in.
TEST_F(OutputSyslogSink, ClientCertificateForATLSReceiverThatAsksForOne) {
  if (rs->ports().tlsAuth == 0) GTEST_SKIP() << "no certificates";
  SyslogOptions o = options(SyslogTransport::kTLS, rs->ports().tlsAuth);
  o.ClientCert = pki->clientCert;
  o.ClientKey = pki->clientKey;
  auto sink = NewSyslogSink(o);
  ASSERT_TRUE(sink) << sink.error().text();
  auto st = (*sink)->DeliverBatch(makeBatch(0, 5));
  ASSERT_TRUE(st) << st.error().text();
  expectMessages(rs->lines("tlsauth", 5), 0, 5);

  // A certificate the receiver does not take: an error, not a batch lost
  // behind a handshake that looked done.
  SyslogOptions stranger = o;
  stranger.ClientCert = pki->selfCert;
  stranger.ClientKey = pki->selfKey;
  auto other = NewSyslogSink(stranger);
  ASSERT_TRUE(other) << other.error().text();
  auto no = (*other)->DeliverBatch(makeBatch(5, 3));
  ASSERT_FALSE(no);
  EXPECT_NE(no.error().text().find("refused the client certificate"), std::string::npos)
      << no.error().text();
  EXPECT_EQ(rs->lines("tlsauth", 5).size(), 5u);

  SyslogOptions bad = o;
  bad.ClientKey = pki->serverKey;  // a key of another certificate
  auto refused = NewSyslogSink(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("output.client_cert"), std::string::npos);
  EXPECT_EQ(refused.error().text().find("PRIVATE KEY"), std::string::npos);
}

// The syslog sink tells the peers what it connected to.
TEST_F(OutputSyslogSink, ConnectionsAreNotedAsPeers) {
  ConnectedPeers peers;
  auto sink = NewSyslogSink(options(SyslogTransport::kTCP, rs->ports().tcp));
  ASSERT_TRUE(sink);
  (*sink)->SetPeers(&peers);
  ASSERT_TRUE((*sink)->DeliverBatch(makeBatch(0, 1)));
  EXPECT_TRUE(peers.Contains(*net::IPAddr::Parse("127.0.0.1"), rs->ports().tcp));
}

}  // namespace
}  // namespace output
