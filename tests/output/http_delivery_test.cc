// The HTTP sink's request choices against the loopback collector: compressed
// and NDJSON bodies, batch ids, Retry-After, client certificates (cross-checked
// with curl), and a token file rotated while the sink runs; and the pieces
// behind them (compressor, token file, certificate check) on their own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "output/batch.h"
#include "output/batch_id.h"
#include "output/client_cert.h"
#include "output/compress.h"
#include "output/fakes.h"
#include "output/http_sink.h"
#include "output/test_server.h"
#include "output/token_file.h"

namespace output {
namespace {

namespace fs = std::filesystem;
using namespace output::testing;
using namespace std::chrono_literals;

void WriteFile(const std::string& p, std::string_view content, mode_t mode = 0600) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

// Replaces a file by rename, as rotation tools (and systemd credentials) do.
void Rotate(const std::string& p, std::string_view content) {
  WriteFile(p + ".new", content);
  fs::rename(p + ".new", p);
}


std::unique_ptr<HTTPSink> Sink(const std::string& url, const HTTPOptions& o,
                               std::string token = "tok", TLSOptions tls = {}) {
  auto s = NewHTTPSink(url, std::move(token), 10s, tls, o);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

Batch MakeBatch(const std::vector<std::string>& objects) {
  Batch b;
  for (const auto& o : objects) b.AddEncoded(o);
  return b;
}

std::string Header(const Request& r, const std::string& name) {
  const std::string* v = r.Header(name);
  return v ? *v : "<none>";
}

// Each form, fresh and replayed: the collector decodes exactly the array or
// the lines, Content-Length is what went on the wire, and the compressor's
// reused buffer never leaks a longer earlier body into a shorter later one.
TEST(OutputHTTPDelivery, CompressedAndNDJSONBodiesDecodeToTheBatch) {
  struct Case {
    Compression compression;
    BodyForm body;
    const char* encoding;
    const char* type;
  } kCases[] = {
      {Compression::kNone, BodyForm::kArray, "<none>", "application/json"},
      {Compression::kGzip, BodyForm::kArray, "gzip", "application/json"},
      {Compression::kZstd, BodyForm::kArray, "zstd", "application/json"},
      {Compression::kNone, BodyForm::kNDJSON, "<none>", "application/x-ndjson"},
      {Compression::kGzip, BodyForm::kNDJSON, "gzip", "application/x-ndjson"},
      {Compression::kZstd, BodyForm::kNDJSON, "zstd", "application/x-ndjson"},
  };
  std::vector<std::string> big;
  for (int i = 0; i < 400; i++) {
    big.push_back(R"({"type":"network","ip_dst_port":)" + std::to_string(i) +
                  R"(,"message_text":"a \"quoted\" \u003c text"})");
  }
  const std::vector<std::string> small = {R"({"a":1})", R"({"b":[1,{"c":"]"}]})"};
  const auto arrayOf = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
    return s + "]";
  };
  const auto linesOf = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& o : v) s += o + "\n";
    return s;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.type);
    TestServer srv;
    ASSERT_TRUE(srv.ok());
    HTTPOptions o;
    o.Compress = c.compression;
    o.Body = c.body;
    auto sink = Sink(srv.url(), o);
    ASSERT_TRUE(sink);
    const Batch b1 = MakeBatch(big), b2 = MakeBatch(small);
    ASSERT_TRUE(sink->DeliverBatch(b1));
    ASSERT_TRUE(sink->DeliverBatch(b2));
    ASSERT_TRUE(sink->Deliver(arrayOf(big)));  // as replayed from the spool
    ASSERT_TRUE(sink->Deliver(arrayOf(small)));
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 0; i < reqs.size(); i++) {
      const Request& r = reqs[i];
      const auto& want = i % 2 == 0 ? big : small;
      EXPECT_EQ(r.decodeError, "");
      EXPECT_EQ(r.decoded, c.body == BodyForm::kNDJSON ? linesOf(want) : arrayOf(want)) << i;
      EXPECT_EQ(Header(r, "content-encoding"), c.encoding);
      EXPECT_EQ(Header(r, "content-type"), c.type);
      EXPECT_EQ(Header(r, "content-length"), std::to_string(r.body.size()));
      EXPECT_EQ(Header(r, "idempotency-key"), "<none>");
    }
    if (c.compression != Compression::kNone) {
      EXPECT_LT(reqs[0].body.size() * 5, reqs[0].decoded.size()) << "barely compressed";
    }
  }
}

// The id goes out as Idempotency-Key on fresh and replayed deliveries alike,
// and only where there is one.
TEST(OutputHTTPDelivery, BatchIDIsTheIdempotencyKey) {
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  auto sink = Sink(srv.url(), HTTPOptions{});
  Batch b = MakeBatch({R"({"a":1})"});
  b.SetID("host_a-00000000000000ff-1");
  ASSERT_TRUE(sink->DeliverBatch(b));
  ASSERT_TRUE(sink->DeliverWithID("[]", "host_a-spool-100-0"));
  ASSERT_TRUE(sink->Deliver("[]"));
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(Header(reqs[0], "idempotency-key"), "host_a-00000000000000ff-1");
  EXPECT_EQ(Header(reqs[1], "idempotency-key"), "host_a-spool-100-0");
  EXPECT_EQ(Header(reqs[2], "idempotency-key"), "<none>");
}

TEST(OutputHTTPDelivery, RetryAfterIsReadOnlyFrom429And503) {
  char future[64], past[64];
  const auto fmtDate = [](char* buf, time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, 64, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  };
  fmtDate(future, std::time(nullptr) + 120);
  fmtDate(past, std::time(nullptr) - 120);
  struct Case {
    int status;
    std::string header;
    std::chrono::seconds lo, hi;
  } kCases[] = {
      {429, "Retry-After: 7\r\n", 7s, 7s},
      {503, "retry-after:   12  \r\n", 12s, 12s},
      {503, std::string("Retry-After: ") + future + "\r\n", 115s, 121s},
      {503, std::string("Retry-After: ") + past + "\r\n", 0s, 0s},
      {429, "Retry-After: soon\r\n", 0s, 0s},
      {429, "Retry-After: -5\r\n", 0s, 0s},
      {503, "", 0s, 0s},
      {500, "Retry-After: 7\r\n", 0s, 0s},
      {200, "Retry-After: 7\r\n", 0s, 0s},
  };
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  auto sink = Sink(srv.url(), HTTPOptions{});
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.header);
    srv.SetHandler([&](const Request&) {
      Response r;
      r.status = c.status;
      r.extraHeaders = c.header;
      return r;
    });
    (void)sink->Deliver("[]");
    EXPECT_GE(sink->LastRetryAfter(), c.lo);
    EXPECT_LE(sink->LastRetryAfter(), c.hi);
  }
}

// A body that cannot be made fails the delivery (to be spooled and tried
// again), sends nothing, and the next delivery is whole again. A spooled
// file that is not an array can never become NDJSON: a refusal for good.
TEST(OutputHTTPDelivery, BodyFaultsFailCleanly) {
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  HTTPOptions o;
  o.Compress = Compression::kZstd;
  o.Body = BodyForm::kNDJSON;
  auto sink = Sink(srv.url("/ingest"), o);
  sink->FailNextCompressionForTest();
  auto st = sink->Deliver(R"([{"a":1}])");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "deliver to " + srv.url("/ingest") + ": zstd: injected failure");
  EXPECT_EQ(sink->LastFailureCause(), FailureCause::kOther);
  EXPECT_FALSE(sink->LastRefusalPermanent());
  EXPECT_TRUE(srv.requests().empty());

  st = sink->Deliver(R"([{"a":1},)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("deliver to " + srv.url("/ingest") +
                                            ": spooled body is not a JSON array: "))
      << st.error().text();
  EXPECT_TRUE(sink->LastRefusalPermanent());

  ASSERT_TRUE(sink->Deliver(R"([{"a":1}])"));
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].decoded, "{\"a\":1}\n");
}

// A collector that answers with garbage or drops the connection is a
// network failure, to be retried, never a success.
TEST(OutputHTTPDelivery, GarbageAndDroppedAnswersAreNetworkFailures) {
  for (const bool garbage : {true, false}) {
    SCOPED_TRACE(garbage ? "garbage" : "dropped");
    TestServer srv;
    ASSERT_TRUE(srv.ok());
    srv.SetHandler([&](const Request&) {
      Response r;
      r.garbage = garbage;
      r.drop = !garbage;
      return r;
    });
    auto sink = Sink(srv.url(), HTTPOptions{});
    auto st = sink->Deliver("[]");
    ASSERT_FALSE(st);
    EXPECT_EQ(sink->LastFailureCause(), FailureCause::kNetwork);
    EXPECT_FALSE(sink->LastRefusalPermanent());
    EXPECT_EQ(st.error().text().find("tok"), std::string::npos);
  }
}

class OutputClientCert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new TestPKI(); }
  static void TearDownTestSuite() { delete pki; }
  static TestPKI* pki;
};
TestPKI* OutputClientCert::pki = nullptr;

// The collector demands a certificate from its CA: ours passes (and curl
// with the same files agrees), none or one from another CA fails the
// handshake.
TEST_F(OutputClientCert, CollectorDemandingACertificateAcceptsOnlyOurs) {
  ASSERT_TRUE(pki->ok);
  TestServer srv({pki->serverCert, pki->serverKey, 0, true}, pki->caCert);
  ASSERT_TRUE(srv.ok());
  TLSOptions tls{pki->caCert, true};
  struct Case {
    const char* name;
    std::string cert, key;
    bool ok;
  } kCases[] = {
      {"ours", pki->clientCert, pki->clientKey, true},
      {"none", "", "", false},
      {"another CA's", pki->otherClientCert, pki->otherClientKey, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HTTPOptions o;
    o.ClientCert = c.cert;
    o.ClientKey = c.key;
    auto sink = Sink(srv.url(), o, "tok", tls);
    ASSERT_TRUE(sink);
    auto st = sink->Deliver("[]");
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    if (!st) {
      EXPECT_EQ(sink->LastFailureCause(), FailureCause::kNetwork);
      EXPECT_EQ(st.error().text().find("PRIVATE KEY"), std::string::npos);
    }
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].clientSubject.find("CN=agent-1"), std::string::npos) << reqs[0].clientSubject;

  // curl with the same three files, as an operator would check them.
  const std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' --cacert " + pki->caCert +
                          " --cert " + pki->clientCert + " --key " + pki->clientKey +
                          " -X POST -d '[]' " + srv.url();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[16] = {};
  const size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(out, n), "200");
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].clientSubject, reqs[0].clientSubject);
}

TEST_F(OutputClientCert, CheckRefusesBadFilesWithoutShowingTheKey) {
  ASSERT_TRUE(pki->ok);
  TempDir d;
  const std::string open = d / "open.key", garbled = d / "garbled.key";
  fs::copy_file(pki->clientKey, open);
  ::chmod(open.c_str(), 0640);
  WriteFile(garbled, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  const std::string certAsKey = d / "cert-as.key";
  fs::copy_file(pki->clientCert, certAsKey);
  ::chmod(certAsKey.c_str(), 0600);
  const std::string q = "\"";
  struct Case {
    const char* name;
    std::string cert, key, want;
  } kCases[] = {
      {"good", pki->clientCert, pki->clientKey, ""},
      {"missing cert", d / "none.crt", pki->clientKey,
       "read output.client_cert: open " + (d / "none.crt") + ": No such file or directory"},
      {"missing key", pki->clientCert, d / "none.key",
       "read output.client_key: open " + (d / "none.key") + ": No such file or directory"},
      {"key readable by group", pki->clientCert, open,
       "output.client_key " + q + open + q +
           " is readable by group or others (mode 0640); allow its owner only (chmod 600)"},
      {"key of another certificate", pki->clientCert, pki->otherClientKey,
       "output.client_key " + q + pki->otherClientKey + q + " does not match output.client_cert " +
           q + pki->clientCert + q},
      {"key file holding a certificate", pki->clientCert, certAsKey,
       "output.client_key " + q + certAsKey + q + " contains no usable private key"},
      {"garbled key", pki->clientCert, garbled,
       "output.client_key " + q + garbled + q + " contains no usable private key"},
      {"cert file holding a key", pki->clientKey, pki->clientKey,
       "output.client_cert " + q + pki->clientKey + q + " contains no usable certificate"},
  };
  std::ifstream keyIn(pki->clientKey);
  std::string keyText((std::istreambuf_iterator<char>(keyIn)), std::istreambuf_iterator<char>());
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = CheckClientCertificate(c.cert, c.key);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
    if (!st) {
      EXPECT_EQ(st.error().text().find(keyLine), std::string::npos);
    }
    // The sink refuses to start the same way.
    HTTPOptions o;
    o.ClientCert = c.cert;
    o.ClientKey = c.key;
    auto s = NewHTTPSink("https://127.0.0.1:1/", "", 1s, {}, o);
    EXPECT_EQ(s ? "" : s.error().text(), c.want);
  }
}

TEST(OutputTokenFile, ReadStripsOneNewlineAndRefusesLineBreaks) {
  TempDir d;
  struct Case {
    std::string content, want, error;
  } kCases[] = {
      {"abc\n", "abc", ""},
      {"abc\r\n", "abc", ""},
      {"abc", "abc", ""},
      {"", "", ""},
      {"abc\n\n", "", "output.token_file must not contain CR, LF or NUL"},
      {"a\nb", "", "output.token_file must not contain CR, LF or NUL"},
      {"a\rb\n", "", "output.token_file must not contain CR, LF or NUL"},
      {std::string("a\0b", 3), "", "output.token_file must not contain CR, LF or NUL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    WriteFile(d / "t", c.content);
    auto t = ReadTokenFile(d / "t");
    EXPECT_EQ(t ? "" : t.error().text(), c.error);
    if (t) {
      EXPECT_EQ(*t, c.want);
    }
  }
  auto t = ReadTokenFile(d / "missing");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "read output.token_file: open " + (d / "missing") + ": No such file or directory");
}

// Rotation is seen within a second without a reload, and at once after
// one; a bad new file keeps the old token with one warning per change; the
// old token never goes out after the change.
TEST(OutputTokenFile, RotatedTokenIsUsedFromTheNextRequest) {
  TempDir d;
  const std::string path = d / "token";
  WriteFile(path, "first-token\n");
  TestServer srv;
  ASSERT_TRUE(srv.ok());
  std::vector<std::string> warnings;
  HTTPOptions o;
  o.TokenFile = path;
  o.OnWarning = [&](const base::Error& e) { warnings.push_back(e.text()); };
  auto sink = Sink(srv.url(), o, "ignored");
  ASSERT_TRUE(sink);
  const auto lastAuth = [&] { return Header(srv.requests().back(), "authorization"); };

  ASSERT_TRUE(sink->Deliver("[]"));
  EXPECT_EQ(lastAuth(), "Bearer first-token");

  Rotate(path, "second-token\n");
  sink->Reread();  // SIGHUP
  ASSERT_TRUE(sink->Deliver("[]"));
  EXPECT_EQ(lastAuth(), "Bearer second-token");

  Rotate(path, "third-token\n");
  std::this_thread::sleep_for(1100ms);  // the once-a-second look
  ASSERT_TRUE(sink->Deliver("[]"));
  EXPECT_EQ(lastAuth(), "Bearer third-token");

  Rotate(path, "bad\ntoken\n");
  sink->Reread();
  ASSERT_TRUE(sink->Deliver("[]"));
  sink->Reread();
  ASSERT_TRUE(sink->Deliver("[]"));
  EXPECT_EQ(lastAuth(), "Bearer third-token");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "output.token_file must not contain CR, LF or NUL");
  EXPECT_EQ(sink->TokenFileErrors(), 1u);

  fs::remove(path);
  sink->Reread();
  ASSERT_TRUE(sink->Deliver("[]"));
  EXPECT_EQ(lastAuth(), "Bearer third-token");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("read output.token_file: stat " + path)) << warnings[1];

  Rotate(path, "fourth-token");
  sink->Reread();
  ASSERT_TRUE(sink->Deliver("[]"));
  EXPECT_EQ(lastAuth(), "Bearer fourth-token");
  EXPECT_EQ(warnings.size(), 2u);

  const auto reqs = srv.requests();
  bool seenSecond = false;
  for (const auto& r : reqs) {
    const std::string a = Header(r, "authorization");
    if (a == "Bearer second-token") seenSecond = true;
    if (seenSecond) {
      EXPECT_NE(a, "Bearer first-token");
    }
    EXPECT_EQ(a.find("ignored"), std::string::npos);
  }
}

TEST(OutputBatchID, IDsAreUniqueNameSafeAndStable) {
  BatchIDs a("web-01.example", 0xff), b("web-01.example", 0xfe);
  EXPECT_EQ(a.Next(), "web_01.example-00000000000000ff-1");
  EXPECT_EQ(a.Next(), "web_01.example-00000000000000ff-2");
  EXPECT_EQ(b.Next(), "web_01.example-00000000000000fe-1");
  // Two starts draw different random parts.
  EXPECT_NE(BatchIDs("h").Next(), BatchIDs("h").Next());
  EXPECT_EQ(BatchIDHost("a b/ü"), "a_b___");
  EXPECT_EQ(BatchIDHost(""), "_");
  EXPECT_EQ(BatchIDHost(std::string(300, 'x')).size(), 64u);
  EXPECT_TRUE(isBatchID(BatchIDs(std::string(300, 'x')).Next()));
  EXPECT_EQ(SpoolFileBatchID("h-1", "1700000000000000000-42.json"),
            "h_1-spool-1700000000000000000-42");
}

TEST(OutputCompressor, RoundTripsAcrossReuseAndReportsFaults) {
  for (Compression k : {Compression::kGzip, Compression::kZstd, Compression::kNone}) {
    SCOPED_TRACE(std::string(ContentEncoding(k)));
    Compressor c(k);
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(c.Compress(big));
    c.Begin();
    c.Add("ab");
    c.Add("");
    c.Add("c");
    auto out = c.Finish();
    ASSERT_TRUE(out);
    if (k == Compression::kNone) {
      EXPECT_EQ(*out, "abc");
    }
    c.FailNextForTest();
    auto bad = c.Compress("abc");
    if (k == Compression::kNone) continue;
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), std::string(ContentEncoding(k)) + ": injected failure");
    EXPECT_TRUE(c.Compress("abc"));
  }
  EXPECT_EQ(ParseCompression("zstd"), Compression::kZstd);
  EXPECT_EQ(ParseCompression("ZSTD"), std::nullopt);
}

}  // namespace
}  // namespace output
