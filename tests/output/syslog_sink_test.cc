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
#include "output/test_server.h"

namespace output {
namespace {

using namespace std::chrono_literals;
using testing::TestPKI;
namespace fs = std::filesystem;

uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One rsyslogd with a TCP, a RELP, a UDP and (when given certificates) a TLS
// input, each writing what it parsed of every message, field by field, to
// its own file.
class Rsyslog {
 public:
  struct Ports {
    uint16_t tcp = 0, relp = 0, udp = 0, tls = 0;
  };

  Rsyslog(const std::string& dir, const TestPKI* pki) : dir_(dir) {
    ports_.tcp = freePort(SOCK_STREAM);
    ports_.relp = freePort(SOCK_STREAM);
    ports_.udp = freePort(SOCK_DGRAM);
    if (pki != nullptr) ports_.tls = freePort(SOCK_STREAM);
    std::ofstream c(dir_ + "/rsyslog.conf");
    c << "global(workDirectory=\"" << dir_ << "\" maxMessageSize=\"64k\"";
    if (pki != nullptr) {
      c << " defaultNetstreamDriverCAFile=\"" << pki->caCert << "\""
        << " defaultNetstreamDriverCertFile=\"" << pki->serverCert << "\""
        << " defaultNetstreamDriverKeyFile=\"" << pki->serverKey << "\"";
    }
    c << ")\n"
      << "module(load=\"imtcp\" maxSessions=\"50\")\nmodule(load=\"imrelp\")\n"
      << "module(load=\"imudp\")\n"
      << "template(name=\"fields\" type=\"string\" string=\"%protocol-version%|%pri%|"
         "%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\\n\")\n";
    for (const char* n : {"tcp", "relp", "udp", "tls"}) {
      c << "ruleset(name=\"" << n << "\") { action(type=\"omfile\" file=\"" << file(n)
        << "\" template=\"fields\") }\n";
    }
    c << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << ports_.tcp
      << "\" ruleset=\"tcp\")\n"
      << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << ports_.relp
      << "\" ruleset=\"relp\")\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << ports_.udp
      << "\" ruleset=\"udp\" rcvbufSize=\"4m\")\n";
    if (pki != nullptr) {
      c << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << ports_.tls
        << "\" ruleset=\"tls\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
           " streamDriver.authMode=\"anon\")\n";
    }
  }
  ~Rsyslog() { kill(SIGTERM); }

  bool start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string conf = dir_ + "/rsyslog.conf", pidf = dir_ + "/rsyslog.pid";
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidf.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once every input listens.
    for (int i = 0; i < 100; i++) {
      if (listening(ports_.tcp) && listening(ports_.relp) &&
          (ports_.tls == 0 || listening(ports_.tls))) {
        std::this_thread::sleep_for(100ms);  // imudp binds alongside
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  const Ports& ports() const { return ports_; }
  std::string file(const std::string& input) const { return dir_ + "/" + input + ".log"; }

  // Lines the input wrote, waiting until `n` have arrived or a few seconds
  // have passed.
  std::vector<std::string> lines(const std::string& input, size_t n) const {
    std::vector<std::string> got;
    for (int i = 0; i < 100; i++) {
      got = readLines(file(input));
      if (got.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    // Anything beyond `n` (a duplicate) would arrive right behind.
    std::this_thread::sleep_for(100ms);
    return readLines(file(input));
  }

 private:
  static bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  Ports ports_;
  pid_t pid_ = -1;
};

bool haveRsyslog() { return std::system("command -v rsyslogd >/dev/null 2>&1") == 0; }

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
    rs = std::make_unique<Rsyslog>(dir, pki->ok ? pki : nullptr);
    ASSERT_TRUE(rs->start()) << "rsyslogd did not come up";
  }
  void TearDown() override {
    rs.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  SyslogOptions options(SyslogTransport t, uint16_t port) const {
    SyslogOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    o.transport = t;
    o.timeout = 5s;
    if (t == SyslogTransport::kTLS) o.tls.CAFile = pki->caCert;
    return o;
  }

  static TestPKI* pki;
  std::string dir;
  std::unique_ptr<Rsyslog> rs;
};
TestPKI* OutputSyslogSink::pki = nullptr;

TEST_F(OutputSyslogSink, EveryEventArrivesOnceInOrderOnEachTransport) {
  struct Case {
    const char* input;
    SyslogTransport transport;
  } const kCases[] = {
      {"tcp", SyslogTransport::kTCP},
      {"relp", SyslogTransport::kRELP},
      {"udp", SyslogTransport::kUDP},
      {"tls", SyslogTransport::kTLS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    const Rsyslog::Ports& p = rs->ports();
    const uint16_t port = c.transport == SyslogTransport::kTCP    ? p.tcp
                          : c.transport == SyslogTransport::kRELP ? p.relp
                          : c.transport == SyslogTransport::kUDP  ? p.udp
                                                                   : p.tls;
    if (port == 0) continue;  // no certificates for TLS
    auto sink = NewSyslogSink(options(c.transport, port));
    ASSERT_TRUE(sink) << sink.error().text();
    // Two batches on one connection, the second larger than the RELP window.
    auto st = (*sink)->DeliverBatch(makeBatch(0, 40));
    ASSERT_TRUE(st) << st.error().text();
    // UDP is best effort: a burst larger than the receiver's socket buffer
    // would lose datagrams on the way, which is not what this checks.
    const int big = c.transport == SyslogTransport::kUDP ? 100 : 600;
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
    o.tls.CAFile = pki->otherCaCert;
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
  o.port = port;
  o.timeout = 2s;
  auto relp = NewSyslogSink(o);
  ASSERT_TRUE(relp);
  for (int i = 0; i < 3; i++) EXPECT_FALSE((*relp)->DeliverBatch(makeBatch(0, 5)));

  o.transport = SyslogTransport::kTCP;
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
