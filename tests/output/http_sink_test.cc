// The HTTP sink against a real server on loopback: the request as received,
// the status rules, the time limit, TLS trust, connection reuse, proxies and
// redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "output/http_sink.h"
#include "output/peers.h"
#include "output/test_server.h"

namespace output {
namespace {

using namespace output::testing;
using namespace std::chrono_literals;

// Each test points a sink at loopback servers and compares what Deliver returned with what the
// server recorded, so both sides of the exchange are checked. Sink() builds the sink for all but
// the CA file test and uses this token by default. The failure tests search error texts for the
// token, so it must not be a string that a URL or system message could contain by chance. The TLS
// tests share one generated set of certificates through a fixture, which skips them when the set
// could not be made.
constexpr char kToken[] = "s3cr3t-T0KEN-9f8e7d";

// A construction failure is recorded with its error text and yields null. EXPECT is used because
// ASSERT does not compile in a function that returns a value.
std::unique_ptr<HTTPSink> Sink(const std::string& url, std::string token = kToken,
                               std::chrono::nanoseconds timeout = 10s, TLSOptions tls = {}) {
  auto s = NewHTTPSink(url, std::move(token), timeout, tls);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

TEST(OutputHTTPSink, SendsTheBodyUnchangedWithItsHeaders) {
  struct Case {
    const char* name;
    std::string token;
    std::string body;
  } kCases[] = {
      {"token", kToken, R"([{"timestamp":"2025-03-01T08:15:30.250Z","type":"network"}])"},
      {"no token", "", R"([{"a":"\u003c"},{"b":2}])"},
      {"large body", kToken, "[" + std::string(300000, ' ') + "]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its request list holds this case's request alone.
    TestServer srv;
    ASSERT_TRUE(srv.ok());
    // The %20 must arrive as written, neither decoded to a space nor escaped again to %2520.
    auto sink = Sink(srv.url("/v1/ingest?src=a%20b"), c.token);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->Deliver(c.body));
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Request& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/ingest?src=a%20b");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, c.body);
    ASSERT_NE(r.Header("content-type"), nullptr);
    EXPECT_EQ(*r.Header("content-type"), "application/json");
    ASSERT_NE(r.Header("content-length"), nullptr);
    EXPECT_EQ(*r.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("transfer-encoding"), nullptr);
    // HTTP clients may add "Expect: 100-continue" to a large POST and then wait for an interim
    // answer; the large body case would show it.
    EXPECT_EQ(r.Header("expect"), nullptr);
    EXPECT_EQ(r.Header("content-encoding"), nullptr);
    if (c.token.empty()) {
      // An empty token means no header at all, not "Bearer " with nothing after it.
      EXPECT_EQ(r.Header("authorization"), nullptr);
    } else {
      ASSERT_NE(r.Header("authorization"), nullptr);
      EXPECT_EQ(*r.Header("authorization"), "Bearer " + c.token);
    }
  }
}

// Only a final 2xx counts; a redirect is not followed. No error names the token.
// A 4xx other than 408 and 429 is a refusal for good.
TEST(OutputHTTPSink, StatusDecidesAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    bool ok;
    bool permanent = false;
  } kCases[] = {{200, true},        {202, true},        {204, true},  {299, true},
                {300, false},       {302, false},       {404, false, true},
                {400, false, true}, {401, false, true}, {408, false}, {429, false},
                {499, false, true}, {500, false},       {503, false}};
  const auto causeOf = [](int status) {
    if (status / 100 == 4) return FailureCause::kHTTP4xx;
    if (status / 100 == 5) return FailureCause::kHTTP5xx;
    return FailureCause::kOther;
  };
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  auto sink = Sink(srv.url());
  int status = 0;
  srv.SetHandler([&](const Request&) {
    Response r;
    r.status = status;
    r.body = "a body the sink ignores";
    if (status / 100 == 3) r.extraHeaders = "Location: " + srv.url("/elsewhere") + "\r\n";
    return r;
  });
  size_t seen = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    auto st = sink->Deliver("[1]");
    EXPECT_EQ(bool(st), c.ok);
    EXPECT_EQ(sink->LastRefusalPermanent(), c.permanent);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "deliver to " + srv.url("/ingest") + ": status " +
                                       std::to_string(c.status));
      EXPECT_EQ(sink->LastFailureCause(), causeOf(c.status));
    }
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_NE(reqs.back().target, "/elsewhere");
  }
  // Consecutive batches share one connection, statuses and bodies included.
  EXPECT_EQ(srv.connections(), 1);
}

TEST(OutputHTTPSink, TransportFailuresAreWrappedWithoutTheToken) {
  TestServer stalled;
  ASSERT_TRUE(stalled.ok());
  stalled.SetHandler([](const Request&) { Response r;
    r.stall = true;
    return r; });
  uint16_t closedPort;
  {
    TestServer gone;
    closedPort = gone.port();
  }
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  struct Case {
    const char* name;
    std::string url;
    std::string causeHas;
    FailureCause cause;
  } kCases[] = {
      {"time limit", stalled.url("/ingest"), "timed out", FailureCause::kTimeout},
      {"closed port", closedURL, "Couldn't connect", FailureCause::kNetwork},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sink = Sink(c.url, kToken, 300ms);
    auto st = sink->Deliver("[1]");
    ASSERT_FALSE(st);
    const std::string& msg = st.error().text();
    EXPECT_EQ(msg.rfind("deliver to " + c.url + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.causeHas), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
    EXPECT_FALSE(sink->LastRefusalPermanent());
    EXPECT_EQ(sink->LastFailureCause(), c.cause);
  }
}

TEST(OutputHTTPSink, NoTimeLimitWaitsForASlowCollector) {
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  srv.SetHandler([](const Request&) {
    std::this_thread::sleep_for(1200ms);
    return Response{};
  });
  // Zero means no limit. The handler's 1.2 s delay would expose a sink that took zero as "expire
  // at once" or fell back to a one-second limit.
  auto sink = Sink(srv.url(), kToken, 0s);
  EXPECT_TRUE(sink->Deliver("[1]"));
}

TEST(OutputHTTPSink, TokenWithLineBreakIsRefusedWithoutSendingOrNamingIt) {
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  // Sent as is, the line break would end the Authorization header and start a second one. The sink
  // is still built; it is Deliver that refuses.
  const std::string token = "abc\r\nX-Injected: 1";
  auto sink = Sink(srv.url(), token);
  auto st = sink->Deliver("[1]");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find("abc"), std::string::npos);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(OutputHTTPSink, IgnoresProxyEnvironment) {
  TestServer collector, proxy;
  ASSERT_TRUE(collector.ok() && proxy.ok());
  const std::string p = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                         "ALL_PROXY"};
  for (const char* v : kVars) ::setenv(v, p.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto sink = Sink(collector.url());
  auto st = sink->Deliver("[1]");
  // Cleared before the checks, so that later tests in this process do not inherit them.
  for (const char* v : kVars) ::unsetenv(v);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(collector.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

// Userinfo, query and fragment may hold credentials: every text that names
// the collector leaves them out, while the request still goes to the URL as
// configured.
TEST(OutputHTTPSink, TextsNeverShowUserinfoQueryOrFragment) {
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  srv.SetHandler([](const Request&) {
    Response r;
    r.status = 503;
    return r;
  });
  uint16_t closedPort;
  {
    TestServer gone;
    closedPort = gone.port();
  }
  const auto withSecrets = [](const std::string& shown) {
    return "http://agent:pa55w0rd@" + shown.substr(7) + "?key=qu3ry#fr4g";
  };
  const std::string shown = srv.url("/ingest");
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  struct Case {
    const char* name;
    std::string shown, token;
    bool abort;
    std::string wantPrefix;
  } kCases[] = {
      {"status", shown, kToken, false, "deliver to " + shown + ": status 503"},
      {"transport", closed, kToken, false, "deliver to " + closed + ": "},
      {"aborted", shown, kToken, true, "deliver to " + shown + ": aborted at shutdown"},
      {"bad token", shown, "a\nb", false,
       "deliver to " + shown + ": invalid value for header \"Authorization\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sink = Sink(withSecrets(c.shown), c.token, 2s);
    EXPECT_EQ(sink->URL, withSecrets(c.shown));
    EXPECT_EQ(sink->Describe(), "http " + c.shown);
    if (c.abort) sink->Abort();
    auto st = sink->Deliver("[1]");
    ASSERT_FALSE(st);
    const std::string& msg = st.error().text();
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
    for (const char* secret : {"agent", "pa55w0rd", "qu3ry", "fr4g"}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    }
  }
  // Only the "status" case reached the server, at the configured target.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ingest?key=qu3ry");
}

// A collector named by host name: the sink tells where its requests went,
// for self-exclusion.
TEST(OutputHTTPSink, RequestsNoteTheAddressTheyWentTo) {
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  ConnectedPeers peers;
  auto sink = Sink("http://localhost:" + std::to_string(srv.port()) + "/in");
  sink->SetPeers(&peers);
  ASSERT_TRUE(sink->Deliver("[1]"));
  EXPECT_TRUE(peers.Contains(*net::IPAddr::Parse("127.0.0.1"), srv.port()) ||
              peers.Contains(*net::IPAddr::Parse("::1"), srv.port()));
}

TEST(OutputHTTPSink, DescribeAndMode) {
  auto s = Sink("https://collector.example:8443/in");
  EXPECT_EQ(s->Describe(), "http https://collector.example:8443/in");
  // A CA file means verification even with the switch off. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ((TLSOptions{"/etc/fw/ca.pem", false}.Mode()), "verifying against /etc/fw/ca.pem");
  EXPECT_EQ((TLSOptions{"", true}.Mode()), "verifying against the system trust store");
  // Matched in pieces: the wording may change, but the warning must keep naming both settings that
  // would fix it.
  const std::string warn = TLSOptions{"", false}.Mode();
  EXPECT_NE(warn.find("WARNING"), std::string::npos);
  EXPECT_NE(warn.find("not verified"), std::string::npos);
  EXPECT_NE(warn.find("output.tls_verify"), std::string::npos);
  EXPECT_NE(warn.find("output.ca_file"), std::string::npos);
}

class OutputHTTPSinkTLS : public ::testing::Test {
 protected:
  // Made once for the whole suite, so tests may add files to its directory but must not alter the
  // existing ones.
  static void SetUpTestSuite() { pki = new TestPKI(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use the certificate
    // paths unchecked.
    if (!pki->ok) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  static TestPKI* pki;
};
TestPKI* OutputHTTPSinkTLS::pki = nullptr;

TEST_F(OutputHTTPSinkTLS, TrustFollowsCAFileAndVerifySwitch) {
  enum Server { kOurCA, kOtherCA, kSelfSigned, kNameOnly, kPlain };
  struct Case {
    const char* name;
    Server server;
    std::string caFile;  // "ca", "other" or ""
    bool verify;
    bool ok;
  } kCases[] = {
      {"our CA, ca_file", kOurCA, "ca", true, true},
      {"our CA, ca_file, verify off still trusts it", kOurCA, "ca", false, true},
      {"other CA refused with ca_file even with verify off", kOtherCA, "ca", false, false},
      {"host name still checked with ca_file and verify off", kNameOnly, "ca", false, false},
      {"self-signed accepted with verify off", kSelfSigned, "", false, true},
      {"self-signed refused by the system store", kSelfSigned, "", true, false},
      {"our CA is not in the system store", kOurCA, "", true, false},
      {"plain http ignores TLS settings", kPlain, "other", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer::Options so;
    switch (c.server) {
      case kOurCA: so = {pki->serverCert, pki->serverKey, 0}; break;
      case kOtherCA: so = {pki->otherServerCert, pki->otherServerKey, 0}; break;
      case kSelfSigned: so = {pki->selfCert, pki->selfKey, 0}; break;
      case kNameOnly: so = {pki->nameOnlyCert, pki->nameOnlyKey, 0}; break;
      case kPlain: break;
    }
    TestServer srv(so);
    ASSERT_TRUE(srv.ok());
    TLSOptions tls;
    tls.CAFile = c.caFile == "ca" ? pki->caCert : c.caFile == "other" ? pki->otherCaCert : "";
    tls.Verify = c.verify;
    auto sink = Sink(srv.url(), kToken, 10s, tls);
    ASSERT_TRUE(sink);
    auto st = sink->Deliver("[1]");
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    EXPECT_EQ(srv.requests().size(), c.ok ? 1u : 0u);
    if (!st) {
      EXPECT_EQ(st.error().text().rfind("deliver to " + srv.url("/ingest") + ": ", 0), 0u);
      EXPECT_EQ(st.error().text().find(kToken), std::string::npos);
    }
  }
}

TEST_F(OutputHTTPSinkTLS, HTTPSReusesOneConnection) {
  TestServer srv({pki->serverCert, pki->serverKey, 0});
  ASSERT_TRUE(srv.ok());
  auto sink = Sink(srv.url(), kToken, 10s, {pki->caCert, true});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(sink->Deliver("[" + std::to_string(i) + "]"));
  EXPECT_EQ(srv.requests().size(), 3u);
  EXPECT_EQ(srv.connections(), 1);
}

TEST_F(OutputHTTPSinkTLS, CAFileErrors) {
  const std::string missing = pki->dir + "/missing.pem";
  // The quotes in the file name check that the error message escapes them.
  const std::string keyOnly = pki->dir + "/key \"only\".pem";
  {
    std::ifstream key(pki->serverKey);
    std::ofstream(keyOnly) << key.rdbuf();
  }
  const std::string garbage = pki->dir + "/garbage.pem";
  {
    // The block has the right markers but an undecodable body, so looking for the markers alone is
    // not enough to accept a file.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
                              "-----END CERTIFICATE-----\nplain text\n";
  }
  // A broken block does not spoil the certificates after it.
  const std::string mixed = pki->dir + "/mixed.pem";
  {
    std::ifstream ca(pki->caCert);
    // The broken block comes first, so the parser has to get past it to find the good certificate.
    std::ofstream(mixed) << std::ifstream(garbage).rdbuf() << ca.rdbuf();
  }
  struct Case {
    std::string path;
    std::string err;  // empty: accepted
  } kCases[] = {
      {missing, "read output.ca_file: open " + missing + ": No such file or directory"},
      {keyOnly, "output.ca_file \"" + pki->dir + "/key \\\"only\\\".pem\" contains no usable certificate"},
      {garbage, "output.ca_file \"" + garbage + "\" contains no usable certificate"},
      {mixed, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Nothing is delivered, so the port is never contacted: CA file errors must already appear
    // when the sink is built.
    auto s = NewHTTPSink("https://127.0.0.1:1/", kToken, 1s, {c.path, true});
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace output
