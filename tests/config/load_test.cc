// Load from a real file: the error prefixes of each stage, the content hash,
// and the example configuration shipped with the package.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, so that file names may repeat between tests and
// nothing survives a run.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fw-config-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
    // std::string; dir_ takes the finished name only after success.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports through ec instead of throwing, so a failed cleanup cannot
    // end the test run with an exception.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so a Load that
    // follows sees every byte. Binary mode keeps line ends as given, which the hash tests need,
    // and an existing file of the same name is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

// The smallest file that loads in the default mode, which demands a URL and nothing else.
constexpr const char* kMinimal = "output:\n  url: https://collector.example/ingest\n";

TEST_F(ConfigLoad, MissingFileNamesThePath) {
  const std::string path = (dir_ / "absent.yaml").string();
  auto c = Load(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "read config: open " + path + ": No such file or directory");
}

TEST_F(ConfigLoad, UnreadableFile) {
  // A directory can be opened for reading but not read, so this reaches the read stage. Unlike a
  // file without read permission, it fails for root as well.
  auto c = Load(dir_.string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "read config: read " + dir_.string() + ": Is a directory");
}

// Syntax errors, type errors and duplicate keys carry the "parse config: " prefix, while a broken
// rule is reported bare. YAML line numbers start at 1: the quoted batch_size is the third line of
// its file, after "output:" and "url:".
TEST_F(ConfigLoad, ErrorPrefixPerStage) {
  struct Case {
    const char* yaml;
    const char* want;
  } kCases[] = {
      // Empty: every default, and the default mode needs a URL (no prefix).
      {"", "output.url is required for mode \"collector\""},
      {"a: b: c\n", "parse config: yaml: line 1: mapping values are not allowed in this context"},
      {"output:\n  url: https://c.example/\n  batch_size: \"10\"\n",
       "parse config: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `10` into int64"},
      {"output:\n  mode: stdout\n  mode: stdout\n",
       "parse config: yaml: unmarshal errors:\n  line 3: mapping key \"mode\" already defined at "
       "line 2"},
      {"output:\n  url: \"192.0.2.10:8443\"\n",
       "output.url is not a valid URL: parse \"192.0.2.10:8443\": invalid character \":\" at "
       "offset "
       "10"},
  };
  int i = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    // The counter gives every case its own file, c0.yaml, c1.yaml and so on.
    auto c = Load(Write("c" + std::to_string(i++) + ".yaml", k.yaml));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, k.want);
  }
}

TEST_F(ConfigLoad, OnlyTheURLSetEverythingElseDefault) {
  auto c = Load(Write("min.yaml", kMinimal));
  ASSERT_TRUE(c) << c.error().msg;
  // Most expectations come from Default(), so changing such a default needs no edit here; the
  // scope and the number of prefixes are spelled out and do.
  const Config d = Default();
  EXPECT_EQ(c->Output.URL, "https://collector.example/ingest");
  EXPECT_EQ(c->Output.Mode, d.Output.Mode);
  EXPECT_EQ(c->Output.BatchSize, d.Output.BatchSize);
  EXPECT_EQ(c->Capture.Flows.Protocols, d.Capture.Flows.Protocols);
  EXPECT_EQ(c->Capture.DNS.Interfaces, d.Capture.DNS.Interfaces);
  EXPECT_EQ(c->Capture.DNS.Scope, "host");
  // Counts the parsed prefixes, which shows that the default CIDR strings went through the same
  // derivation as configured ones.
  EXPECT_EQ(c->Exclude.nets.size(), 2u);
  EXPECT_FALSE(c->HostName.empty());
  // The collector is given by name, so the address stays empty; port 443 follows from https.
  EXPECT_EQ(c->SelfEndpoint(), (std::pair<std::string, uint16_t>{"", 443}));
}

TEST_F(ConfigLoad, HashIsOverTheRawBytes) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(HexSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The two texts differ in a comment only, so they parse to the same settings and any difference
  // in the hash comes from the bytes.
  const std::string a = std::string("# first\n") + kMinimal;
  const std::string b = std::string("# second\n") + kMinimal;
  auto ca = Load(Write("a.yaml", a));
  auto ca2 = Load(Write("a2.yaml", a));
  auto cb = Load(Write("b.yaml", b));
  ASSERT_TRUE(ca && ca2 && cb);
  // The hash is the first 12 hex digits, or 48 bits, of the SHA-256 of the file.
  EXPECT_EQ(ca->Hash(), HexSHA256(a).substr(0, 12));
  EXPECT_EQ(ca->Hash().size(), 12u);
  EXPECT_EQ(ca->Hash(), ca2->Hash());  // same bytes, same hash
  EXPECT_NE(ca->Hash(), cb->Hash());   // a comment is part of the bytes
  // Line ends count as well, although the meaning is the same.
  auto crlf = Load(Write("crlf.yaml", "output:\r\n  url: https://collector.example/ingest\r\n"));
  ASSERT_TRUE(crlf) << crlf.error().msg;
  EXPECT_NE(crlf->Hash(), Load(Write("lf.yaml", kMinimal))->Hash());
}

TEST_F(ConfigLoad, EachLoadIsIndependent) {
  const std::string path = Write("r.yaml",
                                 "output: {mode: stdout}\ncapture: {flows: "
                                 "{protocols: [icmp]}}\n");
  // Loaded before the same path is rewritten below, so a result that still depended on the file,
  // or on state kept between loads, would show up.
  auto first = Load(path);
  ASSERT_TRUE(first);
  Write("r.yaml", "output: {mode: stdout}\n");
  auto second = Load(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->Capture.Flows.Protocols, (std::vector<std::string>{"icmp"}));
  // The second file names no protocols and must get the defaults back, not the icmp of the first
  // load.
  EXPECT_EQ(second->Capture.Flows.Protocols, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_NE(first->Hash(), second->Hash());
}

TEST(ConfigExample, ShippedExampleLoadsAndSpellsOutTheDefaults) {
  auto c = Load(FW_SOURCE_DIR "/packaging/ferrowatch.example.yaml");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Output.Mode, "stdout");
  // Apart from the mode (so that it runs without a collector) and the
  // collector URL it shows, every value is the built-in default.
  const Config d = Default();
  EXPECT_EQ(c->Capture.Flows.Enabled, d.Capture.Flows.Enabled);
  EXPECT_EQ(c->Capture.Flows.Outbound, d.Capture.Flows.Outbound);
  EXPECT_EQ(c->Capture.Flows.Inbound, d.Capture.Flows.Inbound);
  EXPECT_EQ(c->Capture.Flows.Protocols, d.Capture.Flows.Protocols);
  EXPECT_EQ(c->Capture.Flows.UpdateSeconds, d.Capture.Flows.UpdateSeconds);
  EXPECT_EQ(c->Capture.Flows.UpdateMaxEntries, d.Capture.Flows.UpdateMaxEntries);
  EXPECT_EQ(c->Capture.DNS.Enabled, d.Capture.DNS.Enabled);
  EXPECT_EQ(c->Capture.DNS.Interfaces, d.Capture.DNS.Interfaces);
  EXPECT_EQ(c->Capture.DNS.Scope, d.Capture.DNS.Scope);
  EXPECT_EQ(c->Aggregate.Enabled, d.Aggregate.Enabled);
  EXPECT_EQ(c->Aggregate.WindowSeconds, d.Aggregate.WindowSeconds);
  EXPECT_EQ(c->Aggregate.MaxKeys, d.Aggregate.MaxKeys);
  EXPECT_EQ(c->Aggregate.DetailNewDestinations, d.Aggregate.DetailNewDestinations);
  EXPECT_EQ(c->Exclude.CIDRs, d.Exclude.CIDRs);
  EXPECT_EQ(c->Exclude.DstPorts, d.Exclude.DstPorts);
  EXPECT_EQ(c->Exclude.Self, d.Exclude.Self);
  EXPECT_EQ(c->Output.Token, d.Output.Token);
  EXPECT_EQ(c->Output.CAFile, d.Output.CAFile);
  EXPECT_EQ(c->Output.TLSVerify, d.Output.TLSVerify);
  EXPECT_EQ(c->Output.BatchSize, d.Output.BatchSize);
  EXPECT_EQ(c->Output.BatchSeconds, d.Output.BatchSeconds);
  EXPECT_EQ(c->Output.TimeoutSec, d.Output.TimeoutSec);
  EXPECT_EQ(c->Output.SpoolDir, d.Output.SpoolDir);
  EXPECT_EQ(c->Output.SpoolMaxMB, d.Output.SpoolMaxMB);
  EXPECT_EQ(c->Limits.MaxEventsPerSec, d.Limits.MaxEventsPerSec);
  EXPECT_EQ(c->Limits.QueueSize, d.Limits.QueueSize);
  EXPECT_EQ(c->HeartbeatSeconds, d.HeartbeatSeconds);
  EXPECT_EQ(c->Capture.DNS.TCP, d.Capture.DNS.TCP);
  EXPECT_EQ(c->Enrich.DNSNames, d.Enrich.DNSNames);
  EXPECT_EQ(c->Enrich.DNSNamesMaxEntries, d.Enrich.DNSNamesMaxEntries);
  EXPECT_EQ(c->Enrich.Attribution, d.Enrich.Attribution);
  EXPECT_EQ(c->DNSHealth.Enabled, d.DNSHealth.Enabled);
  EXPECT_EQ(c->DNSHealth.TimeoutSeconds, d.DNSHealth.TimeoutSeconds);
  EXPECT_EQ(c->Metrics.Listen, d.Metrics.Listen);
}

}  // namespace
}  // namespace config
