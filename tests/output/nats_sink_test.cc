// The NATS JetStream sink against real nats-server processes started by the
// test on loopback ports in temporary directories: one server for the basic
// paths and the refusals, a three-node cluster with an R3 stream for node
// failures under the writer.
#include "output/nats_sink.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event/event.h"
#include "output/batch.h"
#include "output/fakes.h"
#include "output/nats_server.h"
#include "output/peers.h"
#include "output/test_server.h"
#include "output/writer.h"

namespace output {
namespace {

using namespace std::chrono_literals;
using testing::haveNATSServer;
using testing::NATSCluster;
using testing::NATSProbe;
using testing::StoredMessage;
using testing::TestPKI;

#define REQUIRE_NATS_SERVER()                                    \
  if (!haveNATSServer()) GTEST_SKIP() << "nats-server is not installed"

Batch makeBatch(int from, int n) {
  Batch b;
  for (int i = from; i < from + n; i++) {
    auto e = testing::MakeEvent(i);
    if (i % 3 == 1) e->operation = "dns-query";
    b.Add(*e);
  }
  return b;
}

NATSOptions sinkOptions(const NATSCluster& c) {
  NATSOptions o;
  o.Servers = c.urls();
  o.Subject = "fw";
  o.Stream = "FW";
  o.Host = "web1.example.com";
  o.Timeout = 5s;
  return o;
}

std::set<std::string> idsOf(const std::vector<StoredMessage>& msgs) {
  std::set<std::string> ids;
  for (const auto& m : msgs) ids.insert(m.id);
  return ids;
}

TEST(NATSSubjects, HostTokensAndStreamCoverage) {
  struct TokenCase {
    const char* in;
    const char* want;
  } kTokens[] = {
      {"web1", "web1"},
      {"web1.example.com", "web1_example_com"},
      {"a*b>c d\te", "a_b_c_d_e"},
      {"h\xc3\xa9te", "h__te"},
      {"", "_"},
  };
  for (const auto& k : kTokens) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(NATSSubjectToken(k.in), k.want);
  }
  struct CoverCase {
    const char* pattern;
    bool covers;
  } kCovers[] = {
      {"fw.>", true},          {"fw.h.*", true},   {"fw.*.*", true},   {">", true},
      {"fw.h.>", true},        {"*.h.*", true},    {"fw.h", false},    {"fw.h.dns-query", false},
      {"fw.other.*", false},   {"fw.*", false},    {"fw.h.*.*", false}, {"other.>", false},
      {"fw.h.*.>", false},
  };
  for (const auto& k : kCovers) {
    SCOPED_TRACE(k.pattern);
    EXPECT_EQ(NATSSubjectCovers(k.pattern, "fw.h.*"), k.covers);
  }
}

// Every event lands once, on its own subject, with the body exactly as the
// batch holds it and an id made of the batch's and its index; a retry of the
// batch and a replay of its body from the spool publish the same ids, which
// the stream recognises.
TEST(NATSSink, EachEventOnceOnItsSubjectThroughRetryAndReplay) {
  REQUIRE_NATS_SERVER();
  NATSCluster c(1);
  ASSERT_TRUE(c.start());
  NATSProbe probe(c.urls());
  ASSERT_TRUE(probe.addStream("FW", {"fw.>"}, 1));
  auto made = NewNATSSink(sinkOptions(c));
  ASSERT_TRUE(made) << made.error().text();
  NATSSink& sink = **made;

  const Batch b = makeBatch(0, 7);
  ASSERT_TRUE(sink.DeliverBatch(b));
  std::vector<StoredMessage> got = probe.read("FW");
  ASSERT_EQ(got.size(), 7u);
  const std::string idBase = BodyMessageIDBase("web1.example.com", b.body());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].subject, i % 3 == 1 ? "fw.web1_example_com.dns-query"
                                         : "fw.web1_example_com.network-connection");
    EXPECT_EQ(got[i].data, b.element(i));
    EXPECT_EQ(got[i].id, idBase + "-" + std::to_string(i));
  }
  NATSCounts n = sink.Counts();
  EXPECT_EQ(n.published, 7u);
  EXPECT_EQ(n.acked, 7u);
  EXPECT_EQ(n.duplicates, 0u);

  ASSERT_TRUE(sink.DeliverBatch(b));    // a retry
  ASSERT_TRUE(sink.Deliver(b.body()));  // the spool's replay
  EXPECT_EQ(probe.count("FW"), 7);
  n = sink.Counts();
  EXPECT_EQ(n.published, 21u);
  EXPECT_EQ(n.acked, 21u);
  EXPECT_EQ(n.duplicates, 14u);

  // Another batch is other messages, even with the same events.
  ASSERT_TRUE(sink.DeliverBatch(makeBatch(0, 6)));
  EXPECT_EQ(probe.count("FW"), 13);

  // A batch with an id: its messages' ids are made from it, on a fresh
  // delivery and on a replay of the spool file that kept it.
  Batch withID = makeBatch(100, 3);
  withID.SetID("web1.example.com-00ff00ff00ff00ff-42");
  ASSERT_TRUE(sink.DeliverBatch(withID));
  ASSERT_TRUE(sink.DeliverWithID(withID.body(), withID.id()));
  got = probe.read("FW");
  ASSERT_EQ(got.size(), 16u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[13 + i].id, withID.id() + "-" + std::to_string(i));
    EXPECT_EQ(got[13 + i].data, withID.element(i));
  }
  EXPECT_EQ(sink.Counts().duplicates, 17u);

  // A spooled body that is not an array can never go.
  EXPECT_FALSE(sink.Deliver("{not json"));
  EXPECT_TRUE(sink.LastRefusalPermanent());
  // An empty batch is delivered at once.
  EXPECT_TRUE(sink.DeliverBatch(Batch()));
}

TEST(NATSSink, DescribeNamesTheServersWithoutCredentials) {
  NATSOptions o;
  o.Servers = {"nats://alice:s3cret@127.0.0.1:4222", "nats://tok3n@b.example:4222",
               "tls://c.example"};
  o.Stream = "FW";
  // Describe needs no connection: a sink that cannot connect still names
  // where it tried, and the error keeps the secrets out too.
  auto made = NewNATSSink(o);
  ASSERT_FALSE(made);
  const std::string err = made.error().text();
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok3n"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("nats: connect to nats://127.0.0.1:4222,nats://b.example:4222,"
                      "tls://c.example: ",
                      0),
            0u)
      << err;
}

// What stops the agent at start, with a message that names the cause.
TEST(NATSSink, StartRefusals) {
  REQUIRE_NATS_SERVER();
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  const std::string tls = "tls { cert_file: \"" + pki.serverCert + "\", key_file: \"" +
                          pki.serverKey + "\" }\n";
  NATSCluster plain(1, "authorization { token: s3cret }\n");
  NATSCluster secure(1, tls);
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(secure.start());
  {
    NATSProbe probe(plain.urls(), "s3cret");
    // Exactly our subjects, and a stream of near misses beside it.
    ASSERT_TRUE(probe.addStream("FW", {"fw.web1_example_com.*"}, 1));
    ASSERT_TRUE(probe.addStream("OTHER", {"other.>", "fw.web2.*", "fw.*"}, 1));
  }
  auto tlsURL = [&] {
    std::string u = secure.urls()[0];
    return "tls" + u.substr(4);
  };

  struct Case {
    const char* name;
    std::function<void(NATSOptions&)> set;
    std::string wantPrefix;  // empty: the sink is built
  } kCases[] = {
      {"right token", [](NATSOptions& o) { o.Token = "s3cret"; }, ""},
      {"wrong token", [](NATSOptions& o) { o.Token = "guess"; },
       "nats: connect to " + plain.urls()[0] + ": "},
      {"no token", [](NATSOptions&) {}, "nats: connect to " + plain.urls()[0] + ": "},
      {"missing stream",
       [](NATSOptions& o) {
         o.Token = "s3cret";
         o.Stream = "NOPE";
       },
       "output.nats.stream \"NOPE\" does not exist"},
      {"stream without our subjects",
       [](NATSOptions& o) {
         o.Token = "s3cret";
         o.Stream = "OTHER";
       },
       "output.nats.stream \"OTHER\" does not take subject \"fw.web1_example_com.*\""},
      {"unreadable credentials",
       [](NATSOptions& o) {
         o.Token = "s3cret";
         o.CredsFile = "/nonexistent/user.creds";
       },
       "read output.nats.creds_file: "},
      {"TLS with an unknown CA",
       [&](NATSOptions& o) {
         o.Servers = {tlsURL()};
         o.CAFile = pki.otherCaCert;
       },
       "nats: connect to " + tlsURL() + ": "},
      {"TLS without a CA file: the system store does not know the test CA",
       [&](NATSOptions& o) { o.Servers = {tlsURL()}; }, "nats: connect to " + tlsURL() + ": "},
      {"unreadable CA file",
       [&](NATSOptions& o) {
         o.Servers = {tlsURL()};
         o.CAFile = "/nonexistent/ca.pem";
       },
       "read output.ca_file: "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    NATSOptions o = sinkOptions(plain);
    o.Timeout = 2s;
    k.set(o);
    auto made = NewNATSSink(o);
    if (k.wantPrefix.empty()) {
      EXPECT_TRUE(made) << made.error().text();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text().rfind(k.wantPrefix, 0), 0u) << made.error().text();
  }
  // The stream on the TLS server, reached with the right CA: a missing stream
  // is all that is left.
  NATSOptions o = sinkOptions(secure);
  o.Servers = {tlsURL()};
  o.CAFile = pki.caCert;
  auto made = NewNATSSink(o);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "output.nats.stream \"FW\" does not exist");
}

// A server that demands a client certificate of its CA: the agent's
// certificate gets in, none or one of another CA does not.
TEST(NATSSink, ClientCertificateForAServerThatDemandsOne) {
  REQUIRE_NATS_SERVER();
  TestPKI pki;
  ASSERT_TRUE(pki.ok);
  NATSCluster mutual(1, "tls { cert_file: \"" + pki.serverCert + "\", key_file: \"" +
                            pki.serverKey + "\", ca_file: \"" + pki.caCert +
                            "\", verify: true }\n");
  ASSERT_TRUE(mutual.start());
  const std::string url = "tls" + mutual.urls()[0].substr(4);
  struct Case {
    const char* name;
    std::string cert, key;
    std::string wantPrefix;
  } const kCases[] = {
      // Connected and checked the stream, which the test never made.
      {"our CA's client", pki.clientCert, pki.clientKey,
       "output.nats.stream \"FW\" does not exist"},
      {"no certificate", "", "", "nats: connect to " + url + ": "},
      {"another CA's client", pki.otherClientCert, pki.otherClientKey,
       "nats: connect to " + url + ": "},
      {"a key of another certificate", pki.clientCert, pki.otherClientKey,
       "output.client_key \"" + pki.otherClientKey + "\" does not match output.client_cert"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    NATSOptions o = sinkOptions(mutual);
    o.Servers = {url};
    o.CAFile = pki.caCert;
    o.ClientCert = k.cert;
    o.ClientKey = k.key;
    o.Timeout = 2s;
    auto made = NewNATSSink(o);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text().rfind(k.wantPrefix, 0), 0u) << made.error().text();
  }
}

// A token read from output.token_file is read again at every connection:
// after the server's token and the file both changed, the client gets back
// in with the new one. A file that can no longer be used keeps the token
// that works, and the next delivery tells so, once.
TEST(NATSSink, TokenFileIsReadAgainAtEveryConnection) {
  REQUIRE_NATS_SERVER();
  NATSCluster c(1, "include auth.conf\n");
  const std::string authConf = c.dir() + "/n1/auth.conf";
  const auto serverToken = [&](const std::string& t) {
    std::ofstream(authConf) << "authorization { token: " << t << " }\n";
  };
  testing::TempDir dir("fw-nats-token");
  const std::string tokenPath = dir / "token";
  const auto fileToken = [&](const std::string& t) { std::ofstream(tokenPath) << t; };
  serverToken("first");
  fileToken("first\n");
  ASSERT_TRUE(c.start());
  {
    NATSProbe probe(c.urls(), "first");
    ASSERT_TRUE(probe.addStream("FW", {"fw.>"}, 1));
  }
  std::vector<std::string> warnings;
  NATSOptions o = sinkOptions(c);
  o.TokenFile = tokenPath;
  o.OnWarning = [&](const base::Error& e) { warnings.push_back(e.text()); };
  auto made = NewNATSSink(o);
  ASSERT_TRUE(made) << made.error().text();
  NATSSink& sink = **made;
  ASSERT_TRUE(sink.DeliverBatch(makeBatch(0, 3)));

  const auto restartAndDeliver = [&](int from) {
    c.servers()[0]->kill(9);
    if (!c.servers()[0]->start()) return base::Status(base::Fail("server did not start"));
    base::Status st = base::Fail("not tried");
    for (int i = 0; i < 50 && !st; i++) {
      std::this_thread::sleep_for(100ms);
      st = sink.DeliverBatch(makeBatch(from, 3));
    }
    return st;
  };
  serverToken("second");
  fileToken("second\n");
  base::Status st = restartAndDeliver(10);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(warnings.empty());

  fileToken("third\nfourth\n");
  st = restartAndDeliver(20);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(warnings, std::vector<std::string>{"output.token_file must not contain CR, LF or NUL"});
  EXPECT_EQ(sink.TokenFileErrors(), 1u);
  NATSProbe probe(c.urls(), "second");
  EXPECT_EQ(probe.count("FW"), 9);

  o.TokenFile = dir / "none";
  auto missing = NewNATSSink(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("read output.token_file: ", 0), 0u)
      << missing.error().text();
}

// Self-exclusion: the sink reports every address of the servers it was
// given, and after a reconnection the one it reached, also a server the
// cluster announced that the list does not name.
TEST(NATSSink, ReportsTheServersItMayConnectTo) {
  REQUIRE_NATS_SERVER();
  NATSCluster c(3);
  ASSERT_TRUE(c.start());
  NATSProbe probe(c.urls());
  ASSERT_TRUE(probe.addStream("FW", {"fw.>"}, 3));
  const auto portOf = [](const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  };
  const std::string first = c.urls()[0];
  NATSOptions o = sinkOptions(c);
  o.Servers = {first};
  o.SelfEndpoints = {"localhost:" + std::to_string(portOf(first))};
  auto made = NewNATSSink(o);
  ASSERT_TRUE(made) << made.error().text();
  NATSSink& sink = **made;
  ConnectedPeers peers;
  sink.SetPeers(&peers);
  const net::IPAddr loopback = *net::IPAddr::Parse("127.0.0.1");
  EXPECT_FALSE(peers.Contains(loopback, portOf(first)));  // nothing before a delivery
  ASSERT_TRUE(sink.DeliverBatch(makeBatch(0, 3)));
  EXPECT_TRUE(peers.Contains(loopback, portOf(first)));
  for (size_t i = 1; i < 3; i++) EXPECT_FALSE(peers.Contains(loopback, portOf(c.urls()[i])));

  c.servers()[0]->kill(9);
  base::Status st = base::Fail("not tried");
  for (int i = 0; i < 100 && !st; i++) {
    std::this_thread::sleep_for(100ms);
    st = sink.DeliverBatch(makeBatch(10, 3));
  }
  ASSERT_TRUE(st) << st.error().text();
  // The batch after the reconnection reports it.
  ASSERT_TRUE(sink.DeliverBatch(makeBatch(20, 3)));
  EXPECT_TRUE(peers.Contains(loopback, portOf(c.urls()[1])) ||
              peers.Contains(loopback, portOf(c.urls()[2])));
}

// A server that stops answering: the batch fails as a time-out within the
// limit and counts its messages; once it answers again, the same batch is
// delivered and every event is held once. An abort ends a delivery that has
// no time limit.
TEST(NATSSink, SilentServerTimesOutAndAbortEndsAWait) {
  REQUIRE_NATS_SERVER();
  NATSCluster c(1);
  ASSERT_TRUE(c.start());
  NATSProbe probe(c.urls());
  ASSERT_TRUE(probe.addStream("FW", {"fw.>"}, 1));
  NATSOptions o = sinkOptions(c);
  o.Timeout = 1s;
  auto made = NewNATSSink(o);
  ASSERT_TRUE(made) << made.error().text();
  NATSSink& sink = **made;

  const Batch b = makeBatch(0, 50);
  c.servers()[0]->pause(true);
  const auto t0 = std::chrono::steady_clock::now();
  base::Status st = sink.DeliverBatch(b);
  const auto took = std::chrono::steady_clock::now() - t0;
  c.servers()[0]->pause(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "deliver to nats: 50 of 50 messages not acknowledged within the time limit");
  EXPECT_EQ(sink.LastFailureCause(), FailureCause::kTimeout);
  EXPECT_FALSE(sink.LastRefusalPermanent());
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(sink.Counts().errors[static_cast<size_t>(NATSError::kTimeout)], 50u);

  ASSERT_TRUE(sink.DeliverBatch(b)) << "after the server answers again";
  const std::vector<StoredMessage> got = probe.read("FW");
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(idsOf(got).size(), 50u);

  o.Timeout = 0s;
  auto unlimited = NewNATSSink(o);
  ASSERT_TRUE(unlimited) << unlimited.error().text();
  c.servers()[0]->pause(true);
  std::thread aborter([&] {
    std::this_thread::sleep_for(300ms);
    (*unlimited)->Abort();
  });
  const auto t1 = std::chrono::steady_clock::now();
  st = (*unlimited)->DeliverBatch(makeBatch(100, 10));
  const auto waited = std::chrono::steady_clock::now() - t1;
  aborter.join();
  c.servers()[0]->pause(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "deliver to nats: aborted at shutdown");
  EXPECT_LT(waited, 2s);
  EXPECT_FALSE((*unlimited)->DeliverBatch(makeBatch(200, 1)));
}


// A server that is gone fails a batch at once, not after the time limit,
// so that the writer spools at the pace events come while it is away; once
// the client has reconnected, delivery goes on.
TEST(NATSSink, GoneServerFailsFastAndDeliveryResumesAfterReconnect) {
  REQUIRE_NATS_SERVER();
  NATSCluster c(1);
  ASSERT_TRUE(c.start());
  NATSProbe probe(c.urls());
  ASSERT_TRUE(probe.addStream("FW", {"fw.>"}, 1));
  NATSOptions o = sinkOptions(c);
  o.Timeout = 10s;
  auto made = NewNATSSink(o);
  ASSERT_TRUE(made) << made.error().text();
  NATSSink& sink = **made;
  ASSERT_TRUE(sink.DeliverBatch(makeBatch(0, 5)));

  c.servers()[0]->kill(9);
  for (int i = 0; i < 2; i++) {
    // The first attempt may still find the connection up and wait out the
    // grace; the second finds it down.
    const auto t0 = std::chrono::steady_clock::now();
    const base::Status st = sink.DeliverBatch(makeBatch(10, 5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "deliver to nats: not connected to any server");
    EXPECT_EQ(sink.LastFailureCause(), FailureCause::kNetwork);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  EXPECT_EQ(sink.Counts().errors[static_cast<size_t>(NATSError::kConnection)], 10u);

  ASSERT_TRUE(c.servers()[0]->start());
  base::Status st = base::Fail("not tried");
  for (int i = 0; i < 50 && !st; i++) {
    std::this_thread::sleep_for(100ms);
    st = sink.DeliverBatch(makeBatch(10, 5));
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(probe.count("FW"), 10);
  EXPECT_EQ(sink.Counts().disconnects, 1u);
  EXPECT_EQ(sink.Counts().reconnects, 1u);
}

// The writer publishing a steady stream of events into an R3 stream while a
// follower, then the stream's leader, are killed and started again, then the
// whole cluster is stopped for a while (the writer spools) and started again
// (it replays): at the end the stream holds exactly the events counted as
// sent, each once, the spool is empty, and every event not sent is a counted
// queue drop. The long run at 50k events/s is bench/nats_fault.
TEST(NATSSinkFault, ClusterNodeFailuresAndOutageKeepEveryEventOnce) {
  REQUIRE_NATS_SERVER();
  char tmpl[] = "/tmp/fw-nats-spool-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Cleanup {
    std::string p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{tmpl};
  NATSCluster c(3);
  ASSERT_TRUE(c.start());
  NATSProbe probe(c.urls());
  ASSERT_TRUE(probe.addStream("FW", {"fw.>"}, 3));

  NATSOptions so = sinkOptions(c);
  so.Timeout = 2s;
  auto made = NewNATSSink(so);
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<NATSSink> sink = std::move(*made);
  Stats stats;
  Options o;
  o.BatchSize = 200;
  o.BatchInterval = 200ms;
  o.QueueSize = 200000;
  o.SpoolDir = std::string(tmpl) + "/spool";
  o.BatchIDHost = "web1.example.com";  // as the agent sets it in mode nats
  auto w = Writer::New(sink, o, stats, {});
  ASSERT_TRUE(w) << w.error().text();
  Writer& writer = **w;
  writer.Start();

  // About 5000 events/s for ten seconds, one per 200 us.
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; producing.load(); i++) {
      writer.Enqueue(testing::MakeEvent(i));
      std::this_thread::sleep_until(start + i * 200us);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds d) { std::this_thread::sleep_until(t0 + d); };

  at(1500ms);
  const std::string leader = probe.leader("FW");
  ASSERT_FALSE(leader.empty());
  auto& follower = *(leader == "n1" ? c.servers()[1] : c.servers()[0]);
  follower.kill(9);
  at(3000ms);
  ASSERT_TRUE(follower.start());
  at(4500ms);
  std::string leader2 = probe.leader("FW");
  ASSERT_FALSE(leader2.empty());
  c.server(leader2).kill(9);
  at(6000ms);
  ASSERT_TRUE(c.server(leader2).start());
  at(7000ms);
  for (auto& s : c.servers()) s->kill(15);
  at(9500ms);
  for (auto& s : c.servers()) ASSERT_TRUE(s->start());
  at(10000ms);
  producing.store(false);
  producer.join();

  // Everything spooled is replayed once the stream has a leader again.
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until &&
         (stats.QueueDepth.load() > 0 || stats.SpoolFiles.load() > 0 ||
          stats.Sent.load() + stats.DroppedQueue.load() < stats.Emitted.load())) {
    std::this_thread::sleep_for(100ms);
  }
  writer.Stop();
  EXPECT_EQ(stats.SpoolFiles.load(), 0u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  EXPECT_EQ(stats.DroppedSpool.load(), 0u);
  EXPECT_EQ(stats.DroppedRate.load(), 0u);
  EXPECT_EQ(stats.Sent.load() + stats.DroppedQueue.load(), stats.Emitted.load());
  EXPECT_GT(stats.DeliveryErrors.load(), 0u) << "the outage was not noticed";

  std::vector<StoredMessage> got;
  for (int i = 0; i < 50 && got.size() < stats.Sent.load(); i++) {
    got = probe.read("FW");
    if (got.size() < stats.Sent.load()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got.size(), stats.Sent.load());
  EXPECT_EQ(idsOf(got).size(), got.size());
  std::set<std::string> bodies;
  for (const auto& m : got) bodies.insert(m.data);
  EXPECT_EQ(bodies.size(), got.size()) << "an event landed under two ids";
  const NATSCounts n = sink->Counts();
  EXPECT_GT(n.reconnects, 0u);
  EXPECT_GE(n.acked, got.size());
}

}  // namespace
}  // namespace output
