// How the configuration file's YAML lands on the record: defaults kept,
// lists replaced, YAML 1.1 scalars, gathered type errors with their lines,
// duplicate keys, merges and aliases, syntax errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml_tree.h"

namespace config {
namespace {

using Strings = std::vector<std::string>;

// Decodes over a fresh Default(), so fields the YAML leaves out hold their built-in values. EXPECT
// rather than ASSERT is needed here, because ASSERT can only return from a void function. The
// streamed st.error() is evaluated only when the check fails, so it is not touched on success.
Config Decoded(const std::string& yaml) {
  Config c = Default();
  auto st = Decode(yaml, c);
  EXPECT_TRUE(st) << yaml << "\n-> " << st.error().msg;
  return c;
}

// The decoded record is thrown away and only the message comes back. On success the placeholder
// "(no error)" is returned, which matches no expected message, so a document that wrongly decodes
// shows up as a readable mismatch instead of a call to error() on a good result.
std::string DecodeError(const std::string& yaml) {
  Config c = Default();
  auto st = Decode(yaml, c);
  if (st) return "(no error)";
  return st.error().msg;
}

// Compares field by field with a new Default(), so every field that moved is reported, not just
// the first. A field added to the record needs its own line here, or the tests that rely on this
// helper will not notice it changing.
void ExpectDefaults(const Config& c) {
  const Config d = Default();
  EXPECT_EQ(c.HostName, d.HostName);
  EXPECT_EQ(c.Capture.Flows.Enabled, d.Capture.Flows.Enabled);
  EXPECT_EQ(c.Capture.Flows.Outbound, d.Capture.Flows.Outbound);
  EXPECT_EQ(c.Capture.Flows.Inbound, d.Capture.Flows.Inbound);
  EXPECT_EQ(c.Capture.Flows.Protocols, d.Capture.Flows.Protocols);
  EXPECT_EQ(c.Capture.DNS.Enabled, d.Capture.DNS.Enabled);
  EXPECT_EQ(c.Capture.DNS.Interfaces, d.Capture.DNS.Interfaces);
  EXPECT_EQ(c.Capture.DNS.Scope, d.Capture.DNS.Scope);
  EXPECT_EQ(c.Aggregate.Enabled, d.Aggregate.Enabled);
  EXPECT_EQ(c.Aggregate.WindowSeconds, d.Aggregate.WindowSeconds);
  EXPECT_EQ(c.Aggregate.MaxKeys, d.Aggregate.MaxKeys);
  EXPECT_EQ(c.Aggregate.DetailNewDestinations, d.Aggregate.DetailNewDestinations);
  EXPECT_EQ(c.Exclude.CIDRs, d.Exclude.CIDRs);
  EXPECT_EQ(c.Exclude.DstPorts, d.Exclude.DstPorts);
  EXPECT_EQ(c.Exclude.Self, d.Exclude.Self);
  EXPECT_EQ(c.Output.Mode, d.Output.Mode);
  EXPECT_EQ(c.Output.URL, d.Output.URL);
  EXPECT_EQ(c.Output.Token, d.Output.Token);
  EXPECT_EQ(c.Output.CAFile, d.Output.CAFile);
  EXPECT_EQ(c.Output.TLSVerify, d.Output.TLSVerify);
  EXPECT_EQ(c.Output.BatchSize, d.Output.BatchSize);
  EXPECT_EQ(c.Output.BatchSeconds, d.Output.BatchSeconds);
  EXPECT_EQ(c.Output.TimeoutSec, d.Output.TimeoutSec);
  EXPECT_EQ(c.Output.SpoolDir, d.Output.SpoolDir);
  EXPECT_EQ(c.Output.SpoolMaxMB, d.Output.SpoolMaxMB);
  EXPECT_EQ(c.Limits.MaxEventsPerSec, d.Limits.MaxEventsPerSec);
  EXPECT_EQ(c.Limits.QueueSize, d.Limits.QueueSize);
  EXPECT_EQ(c.HeartbeatSeconds, d.HeartbeatSeconds);
  EXPECT_EQ(c.Capture.DNS.TCP, d.Capture.DNS.TCP);
  EXPECT_EQ(c.Enrich.DNSNames, d.Enrich.DNSNames);
  EXPECT_EQ(c.Enrich.DNSNamesMaxEntries, d.Enrich.DNSNamesMaxEntries);
  EXPECT_EQ(c.Enrich.Attribution, d.Enrich.Attribution);
  EXPECT_EQ(c.DNSHealth.Enabled, d.DNSHealth.Enabled);
  EXPECT_EQ(c.DNSHealth.TimeoutSeconds, d.DNSHealth.TimeoutSeconds);
  EXPECT_EQ(c.Metrics.Listen, d.Metrics.Listen);
}

// Compares with literals on purpose. ExpectDefaults calls Default() for its expected side and so
// follows any change made there; this test is the one that fails when a built-in value itself is
// altered.
TEST(ConfigDefault, HoldsTheBuiltInValues) {
  const Config d = Default();
  EXPECT_EQ(d.HostName, "");
  EXPECT_TRUE(d.Capture.Flows.Enabled);
  EXPECT_TRUE(d.Capture.Flows.Outbound);
  EXPECT_FALSE(d.Capture.Flows.Inbound);
  // The extra parentheses keep the macro call in one piece: the preprocessor does not treat braces
  // as grouping, so the comma between "tcp" and "udp" would otherwise split the argument.
  EXPECT_EQ(d.Capture.Flows.Protocols, (Strings{"tcp", "udp"}));
  EXPECT_TRUE(d.Capture.DNS.Enabled);
  EXPECT_EQ(d.Capture.DNS.Interfaces, (Strings{"auto"}));
  EXPECT_EQ(d.Capture.DNS.Scope, "host");
  EXPECT_TRUE(d.Aggregate.Enabled);
  EXPECT_EQ(d.Aggregate.WindowSeconds, 30);
  EXPECT_EQ(d.Aggregate.MaxKeys, 20000);
  EXPECT_TRUE(d.Aggregate.DetailNewDestinations);
  EXPECT_EQ(d.Exclude.CIDRs, (Strings{"127.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(d.Exclude.DstPorts.empty());
  EXPECT_TRUE(d.Exclude.Self);
  // ExpectDefaults does not compare nets, self or selfPort, so their empty starting state is
  // pinned by these three checks.
  EXPECT_TRUE(d.Exclude.nets.empty());
  EXPECT_FALSE(d.Exclude.self.has_value());
  EXPECT_EQ(d.Exclude.selfPort, 0);
  EXPECT_EQ(d.Output.Mode, "collector");
  EXPECT_EQ(d.Output.URL, "");
  EXPECT_EQ(d.Output.Token, "");
  EXPECT_EQ(d.Output.CAFile, "");
  EXPECT_TRUE(d.Output.TLSVerify);
  EXPECT_EQ(d.Output.BatchSize, 500);
  EXPECT_EQ(d.Output.BatchSeconds, 5);
  EXPECT_EQ(d.Output.TimeoutSec, 15);
  EXPECT_EQ(d.Output.SpoolDir, "/var/lib/tarnwick/ferrowatch/spool");
  EXPECT_EQ(d.Output.SpoolMaxMB, 100);
  // The later features are all off unless asked for.
  EXPECT_FALSE(d.Capture.DNS.TCP);
  EXPECT_FALSE(d.Enrich.DNSNames);
  EXPECT_EQ(d.Enrich.DNSNamesMaxEntries, 100000);
  EXPECT_FALSE(d.Enrich.Attribution);
  EXPECT_FALSE(d.DNSHealth.Enabled);
  EXPECT_EQ(d.DNSHealth.TimeoutSeconds, 5);
  EXPECT_EQ(d.Metrics.Listen, "");
  EXPECT_EQ(d.Limits.MaxEventsPerSec, 5000);
  EXPECT_EQ(d.Limits.QueueSize, 50000);
  EXPECT_EQ(d.HeartbeatSeconds, 60);
  // A record built by Default() has read no bytes, and its hash is the empty string.
  EXPECT_EQ(d.Hash(), "");
}

// Covers the ways a document can hold no value: no text, comments alone, a null or empty root, and
// sections that are present but null. A null section such as "capture: null" must leave its nested
// fields as they were, not reset them to zero or empty.
TEST(ConfigYaml, NothingToReadKeepsEveryDefault) {
  for (const char* yaml :
       {"", "# only a comment\n\n   # another\n", "---\n", "~\n", "null", "---\n...\n", "{}",
        "output:\n", "output: ~\ncapture: null\n", "capture:\n  flows:\n  dns: ~\n"}) {
    // Failures inside ExpectDefaults are reported at the helper's own lines, so the trace is what
    // tells which input was being read.
    SCOPED_TRACE(yaml);
    ExpectDefaults(Decoded(yaml));
  }
  // An empty view may carry a null pointer.
  Config c = Default();
  // A default-constructed string_view has a null data() and size 0, unlike "" above, which points
  // at a real terminator. Decode has to treat both as an empty document.
  EXPECT_TRUE(Decode(std::string_view(), c));
  ExpectDefaults(c);
}

// Sets every key the record knows in one document. The integers are all different (7 and 10 to
// 19), so a key wired to the wrong numeric field gives a wrong number instead of passing by
// chance.
TEST(ConfigYaml, EveryKeyLandsInItsField) {
  const Config c = Decoded(R"(
host_name: edge-01
capture:
  flows:
    enabled: false
    outbound: false
    inbound: true
    protocols: [icmp]
  dns:
    enabled: true
    interfaces: [eth0, eth1]
    scope: all
    tcp: true
aggregate:
  enabled: false
  window_seconds: 10
  max_keys: 7
  detail_new_destinations: false
exclude:
  cidrs: [10.0.0.0/8]
  dst_ports: [53, 443]
  self: false
output:
  mode: stdout
  url: https://c.example/x
  token: secret
  ca_file: /etc/ca.pem
  tls_verify: false
  batch_size: 11
  batch_seconds: 12
  timeout_seconds: 13
  spool_dir: /tmp/spool
  spool_max_mb: 14
limits:
  max_events_per_sec: 15
  queue_size: 16
heartbeat_seconds: 17
enrich:
  dns_names: true
  dns_names_max_entries: 18
  attribution: true
dns_health:
  enabled: true
  timeout_seconds: 19
metrics:
  listen: "127.0.0.1:9100"
)");
  EXPECT_EQ(c.HostName, "edge-01");
  EXPECT_FALSE(c.Capture.Flows.Enabled);
  EXPECT_FALSE(c.Capture.Flows.Outbound);
  EXPECT_TRUE(c.Capture.Flows.Inbound);
  EXPECT_EQ(c.Capture.Flows.Protocols, (Strings{"icmp"}));
  EXPECT_TRUE(c.Capture.DNS.Enabled);
  EXPECT_EQ(c.Capture.DNS.Interfaces, (Strings{"eth0", "eth1"}));
  EXPECT_EQ(c.Capture.DNS.Scope, "all");
  EXPECT_FALSE(c.Aggregate.Enabled);
  EXPECT_EQ(c.Aggregate.WindowSeconds, 10);
  EXPECT_EQ(c.Aggregate.MaxKeys, 7);
  EXPECT_FALSE(c.Aggregate.DetailNewDestinations);
  EXPECT_EQ(c.Exclude.CIDRs, (Strings{"10.0.0.0/8"}));
  EXPECT_EQ(c.Exclude.DstPorts, (std::vector<uint16_t>{53, 443}));
  EXPECT_FALSE(c.Exclude.Self);
  EXPECT_EQ(c.Output.Mode, "stdout");
  EXPECT_EQ(c.Output.URL, "https://c.example/x");
  EXPECT_EQ(c.Output.Token, "secret");
  EXPECT_EQ(c.Output.CAFile, "/etc/ca.pem");
  EXPECT_FALSE(c.Output.TLSVerify);
  EXPECT_EQ(c.Output.BatchSize, 11);
  EXPECT_EQ(c.Output.BatchSeconds, 12);
  EXPECT_EQ(c.Output.TimeoutSec, 13);
  EXPECT_EQ(c.Output.SpoolDir, "/tmp/spool");
  EXPECT_EQ(c.Output.SpoolMaxMB, 14);
  EXPECT_EQ(c.Limits.MaxEventsPerSec, 15);
  EXPECT_EQ(c.Limits.QueueSize, 16);
  EXPECT_EQ(c.HeartbeatSeconds, 17);
  EXPECT_TRUE(c.Capture.DNS.TCP);
  EXPECT_TRUE(c.Enrich.DNSNames);
  EXPECT_EQ(c.Enrich.DNSNamesMaxEntries, 18);
  EXPECT_TRUE(c.Enrich.Attribution);
  EXPECT_TRUE(c.DNSHealth.Enabled);
  EXPECT_EQ(c.DNSHealth.TimeoutSeconds, 19);
  EXPECT_EQ(c.Metrics.Listen, "127.0.0.1:9100");
}

// Naming one key of a section must not rebuild the section: with only batch_size given, the
// sibling fields keep what Default() put there instead of falling to zero or empty.
TEST(ConfigYaml, SectionChangesOnlyTheFieldsItNames) {
  const Config c = Decoded("output:\n  batch_size: 9\n");
  EXPECT_EQ(c.Output.BatchSize, 9);
  // The expected record is Default() with the same single change, so the sibling checks keep
  // working if a built-in value is changed later.
  Config want = Default();
  want.Output.BatchSize = 9;
  EXPECT_EQ(c.Output.Mode, want.Output.Mode);
  EXPECT_EQ(c.Output.SpoolDir, want.Output.SpoolDir);
  EXPECT_EQ(c.Output.BatchSeconds, want.Output.BatchSeconds);
  EXPECT_TRUE(c.Output.TLSVerify);
}

// A list from the file is not appended to the default: [icmp] gives {"icmp"}, not tcp, udp and
// icmp. A null list empties the field, as "cidrs: ~" shows, while a null scalar or null section
// keeps the default. Entries keep their case, so "TCP" is stored as written.
TEST(ConfigYaml, ListsReplaceTheDefaultWhole) {
  struct Case {
    const char* yaml;
    Strings protocols;
    Strings cidrs;
  } kCases[] = {
      {"capture: {flows: {protocols: [icmp]}}", {"icmp"}, {"127.0.0.0/8", "::1/128"}},
      {"capture:\n  flows:\n    protocols:\n      - udp\n      - TCP\n",
       {"udp", "TCP"},
       {"127.0.0.0/8", "::1/128"}},
      {"exclude:\n  cidrs: []\n", {"tcp", "udp"}, {}},
      {"exclude:\n  cidrs:\n", {"tcp", "udp"}, {}},
      {"exclude:\n  cidrs: ~\n", {"tcp", "udp"}, {}},
      {"exclude:\n  cidrs: [10.0.0.0/8]\n", {"tcp", "udp"}, {"10.0.0.0/8"}},
      // A null element is an empty entry, left for validation to judge.
      {"capture: {flows: {protocols: [tcp, ~]}}", {"tcp", ""}, {"127.0.0.0/8", "::1/128"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    const Config c = Decoded(k.yaml);
    // Both lists are checked in every case, because the one the YAML does not name has to keep its
    // default.
    EXPECT_EQ(c.Capture.Flows.Protocols, k.protocols);
    EXPECT_EQ(c.Exclude.CIDRs, k.cidrs);
  }
}

// Covers four spellings of null: "~", nothing after the colon, "null" and "NULL". The defaults of
// batch_size (500) and tls_verify (true) are not zero values, so a null decoded as 0 or false
// would be caught.
TEST(ConfigYaml, NullScalarKeepsTheDefault) {
  const Config c = Decoded(
      "host_name: ~\noutput:\n  batch_size:\n  tls_verify: null\n  mode: NULL\n"
      "heartbeat_seconds: ~\n");
  ExpectDefaults(c);
}

// Unknown keys at every level, misspelt known ones among them.
constexpr const char* kUnknownKeys = R"(
outptu:
  mode: stdout
Output:
  mode: stdout
capture:
  flowz: {enabled: false}
  dns:
    enabeld: false
    extra: {deep: [1, 2, {x: y}]}
exclude:
  nets: [10.0.0.0/8]
  selfPort: 9
hash: abcdef
1: one
~: none
)";

TEST(ConfigYaml, UnknownKeysAreIgnoredAtEveryLevel) {
  const Config c = Decoded(kUnknownKeys);
  ExpectDefaults(c);
}

// The same file read strictly: each unknown key is named with its line and
// full path, with the known key it was most likely meant to be.
TEST(ConfigYamlStrict, NamesEveryUnknownKeyWithTheNearestKnownOne) {
  const std::string yaml = kUnknownKeys;
  Config c = Default();
  auto st = Decode(yaml, c, LoadOptions{.Strict = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg,
            "yaml: unmarshal errors:\n"
            "  line 2: unknown key \"outptu\" (did you mean \"output\"?)\n"
            "  line 4: unknown key \"Output\" (did you mean \"output\"?)\n"
            "  line 7: unknown key \"capture.flowz\" (did you mean \"capture.flows\"?)\n"
            "  line 9: unknown key \"capture.dns.enabeld\" (did you mean \"capture.dns.enabled\"?)\n"
            "  line 10: unknown key \"capture.dns.extra\"\n"
            "  line 12: unknown key \"exclude.nets\"\n"
            "  line 13: unknown key \"exclude.selfPort\"\n"
            "  line 14: unknown key \"hash\"\n"
            "  line 15: unknown key \"1\"\n"
            "  line 16: unknown key \"~\"");
}

TEST(ConfigYamlStrict, HintsAndTheOtherErrorsTogether) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // "" for no error
  } kCases[] = {
      {"setting under the wrong section", "output:\n  window_seconds: 5\n",
       "yaml: unmarshal errors:\n  line 2: unknown key \"output.window_seconds\" "
       "(did you mean \"aggregate.window_seconds\"?)"},
      // Short keys get one edit of slack, longer ones two; past that no guess.
      {"one edit on a short key", "metrics:\n  lisen: x\n",
       "yaml: unmarshal errors:\n  line 2: unknown key \"metrics.lisen\" "
       "(did you mean \"metrics.listen\"?)"},
      {"three edits is no typo", "heartbeat_sec: 5\n",
       "yaml: unmarshal errors:\n  line 1: unknown key \"heartbeat_sec\""},
      {"type errors and unknown keys in file order",
       "output:\n  batch_size: x\n  tokn: y\nheartbeat_seconds: z\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!str `x` into int64\n"
       "  line 3: unknown key \"output.tokn\" (did you mean \"output.token\"?)\n"
       "  line 4: cannot unmarshal !!str `z` into int64"},
      {"keys brought in by a merge are read too",
       "base: &b {mode: stdout, urll: x}\noutput:\n  <<: *b\n",
       "yaml: unmarshal errors:\n  line 1: unknown key \"base\"\n"
       "  line 1: unknown key \"output.urll\" (did you mean \"output.url\"?)"},
      {"known keys only", "output: {mode: stdout}\ncapture: {dns: {tcp: true}}\n", ""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Config c = Default();
    auto st = Decode(k.yaml, c, LoadOptions{.Strict = true});
    EXPECT_EQ(st ? std::string() : st.error().msg, k.want);
    // Without strict reading the same file has only its type errors.
    Config lax = Default();
    auto plain = Decode(k.yaml, lax);
    if (!plain) {
      EXPECT_EQ(plain.error().msg.find("unknown key"), std::string::npos);
    }
  }
}

// Every key the strict reading accepts is one KnownKeys lists, and every
// listed key is accepted where its path puts it.
TEST(ConfigYamlStrict, KnownKeysAreExactlyTheAcceptedOnes) {
  const Strings keys = KnownKeys();
  for (const char* k : {"host_name", "capture.flows.protocols", "capture.dns.tcp",
                        "output.spool_max_mb", "heartbeat_seconds", "metrics.listen"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  for (const std::string& path : keys) {
    SCOPED_TRACE(path);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), path), 1);
    // "a.b.c" as nested mappings with a null value, which keeps the default.
    std::string yaml, indent;
    size_t start = 0;
    for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
      yaml += indent + path.substr(start, dot - start) + ":\n";
      indent += "  ";
    }
    yaml += indent + path.substr(start) + ": ~\n";
    Config c = Default();
    auto st = Decode(yaml, c, LoadOptions{.Strict = true});
    EXPECT_TRUE(st) << st.error().msg;
  }
}

// YAML 1.1 has more boolean words than true and false, each accepted in lower case, capitalised or
// in upper case. Other mixtures are plain strings: PlainScalarTags expects "oN" to be !!str.
TEST(ConfigYaml, Booleans) {
  struct Case {
    const char* word;
    bool want;
  } kCases[] = {
      {"true", true}, {"True", true},   {"TRUE", true},       {"y", true},      {"Y", true},
      {"yes", true},  {"Yes", true},    {"YES", true},        {"on", true},     {"On", true},
      {"ON", true},   {"false", false}, {"False", false},     {"FALSE", false}, {"n", false},
      {"N", false},   {"no", false},    {"No", false},        {"NO", false},    {"off", false},
      {"Off", false}, {"OFF", false},   {"!!bool yes", true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.word);
    // Start from the opposite value so that a silently ignored value shows.
    Config c = Default();
    c.Output.TLSVerify = !k.want;
    // Decode is called directly because Decoded starts from Default(), where TLSVerify is already
    // true; each true word would then pass even if it were ignored. For "yes" the field starts
    // false and must end true.
    auto st = Decode(std::string("output:\n  tls_verify: ") + k.word + "\n", c);
    // ASSERT ends the whole test at the first word that fails to decode, so the words after it are
    // not tried.
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(c.Output.TLSVerify, k.want);
  }
}

// Base prefixes may follow a sign, and underscores are dropped, so "0x_1f" is 31. A bare leading
// zero means octal: "0100" is 1 * 64 = 64. Floats are accepted when they fit and are cut toward
// zero, so -2.9 gives -2, not -3. INT64_MIN needs care because its magnitude, 2^63, does not fit
// in a positive int64. An explicit !!int makes even a quoted "13" a number, while an untagged
// quoted number is refused.
TEST(ConfigYaml, Integers) {
  struct Case {
    const char* text;
    int64_t want;
  } kCases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"0x1F", 31},
      {"0x_1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0100", 64},
      {"0b1010", 10},
      {"1_000_000", 1000000},
      {"2.9", 2},
      {"-2.9", -2},
      {"0.5", 0},
      {"1e3", 1000},
      {"1.5e2", 150},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"!!int 12", 12},
      {"!!int \"13\"", 13},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.text);
    // The default of max_keys is 20000, which none of the cases expects, so a value that was
    // silently skipped would fail the comparison.
    const Config c = Decoded(std::string("aggregate:\n  max_keys: ") + k.text + "\n");
    EXPECT_EQ(c.Aggregate.MaxKeys, k.want);
  }
}

// Both ends of the range are valid ports here, 0 included. Elements follow the same number rules
// as the other integers: 0x35 is 3 * 16 + 5 = 53, and 80.9 is cut to 80. The neighbours just
// outside, -1 and 65536, are covered by the type error test.
TEST(ConfigYaml, PortsCoverTheWhole16BitRange) {
  const Config c = Decoded("exclude:\n  dst_ports: [0, 65535, 0x35, 80.9]\n");
  EXPECT_EQ(c.Exclude.DstPorts, (std::vector<uint16_t>{0, 65535, 53, 80}));
}

TEST(ConfigYaml, TextFieldsTakeTheScalarAsWritten) {
  struct Case {
    const char* text;
    const char* want;
  } kCases[] = {
      {"0100", "0100"},
      {"yes", "yes"},
      {"1.50", "1.50"},
      {"0x1F", "0x1F"},
      {"\"quoted\"", "quoted"},
      {"'  spaced  '", "  spaced  "},
      {"\"\"", ""},
      {"!!str 12", "12"},
      {"a b c", "a b c"},
      {"\"\\u00e9t\\u00e9\"", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.text);
    const Config c = Decoded(std::string("host_name: ") + k.text + "\n");
    EXPECT_EQ(c.HostName, k.want);
  }
}

TEST(ConfigYaml, TypeErrorsNameTheTagValueLineAndType) {
  struct Case {
    const char* yaml;
    const char* line;  // the one gathered line
  } kCases[] = {
      {"output:\n  batch_size: \"500\"\n", "line 2: cannot unmarshal !!str `500` into int64"},
      {"output:\n  batch_size: '500'\n", "line 2: cannot unmarshal !!str `500` into int64"},
      {"output:\n  tls_verify: \"true\"\n", "line 2: cannot unmarshal !!str `true` into bool"},
      {"output:\n  tls_verify: 1\n", "line 2: cannot unmarshal !!int `1` into bool"},
      {"output:\n  tls_verify: enabled\n", "line 2: cannot unmarshal !!str `enabled` into bool"},
      {"capture:\n  flows:\n    protocols: tcp\n",
       "line 3: cannot unmarshal !!str `tcp` into []string"},
      {"capture:\n  dns:\n    interfaces: {a: b}\n",
       "line 3: cannot unmarshal !!map into []string"},
      {"host_name: [a, b]\n", "line 1: cannot unmarshal !!seq into string"},
      {"output:\n  mode:\n    - stdout\n", "line 3: cannot unmarshal !!seq into string"},
      {"exclude:\n  dst_ports:\n    - 53\n    - 65536\n",
       "line 4: cannot unmarshal !!int `65536` into uint16"},
      {"exclude:\n  dst_ports: [-1]\n", "line 2: cannot unmarshal !!int `-1` into uint16"},
      {"exclude:\n  dst_ports: 53\n", "line 2: cannot unmarshal !!int `53` into []uint16"},
      {"exclude:\n  dst_ports: [http]\n", "line 2: cannot unmarshal !!str `http` into uint16"},
      {"output: 5\n", "line 1: cannot unmarshal !!int `5` into config.Output"},
      {"capture:\n  flows: [a]\n", "line 2: cannot unmarshal !!seq into config.Flows"},
      {"just text\n", "line 1: cannot unmarshal !!str `just text` into config.Config"},
      {"- a\n", "line 1: cannot unmarshal !!seq into config.Config"},
      // Out of range for the field.
      {"heartbeat_seconds: 9223372036854775808\n",
       "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"heartbeat_seconds: 1e19\n", "line 1: cannot unmarshal !!float `1e19` into int64"},
      {"heartbeat_seconds: .inf\n", "line 1: cannot unmarshal !!float `.inf` into int64"},
      {"heartbeat_seconds: .nan\n", "line 1: cannot unmarshal !!float `.nan` into int64"},
      // Values of 11 characters or more are cut to 7 and "..."; 10 are kept.
      {"aggregate:\n  max_keys: abcdefghij\n",
       "line 2: cannot unmarshal !!str `abcdefghij` into int64"},
      {"aggregate:\n  max_keys: abcdefghijk\n",
       "line 2: cannot unmarshal !!str `abcdefg...` into int64"},
      {"aggregate:\n  max_keys: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\n",
       "line 2: cannot unmarshal !!str "
       "`\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...`"
       " into int64"},
      // Leading zero with a digit that octal does not have is no number.
      {"aggregate:\n  max_keys: 08\n", "line 2: cannot unmarshal !!str `08` into int64"},
      {"aggregate:\n  max_keys: !!str 5\n", "line 2: cannot unmarshal !!str `5` into int64"},
      // A non-scalar key cannot name a field.
      {"output:\n  [a]: b\n", "line 2: cannot unmarshal !!seq into string"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    // The whole message is compared, header included, so a second gathered line that should not be
    // there fails the case as well.
    EXPECT_EQ(DecodeError(k.yaml), std::string("yaml: unmarshal errors:\n  ") + k.line);
  }
}

// Errors come in the order of the document, here output, exclude, capture and then the heartbeat.
// A bad value does not end the decode: after 70000 is refused inside the port list, the later
// sections are still read and add their own lines.
TEST(ConfigYaml, TypeErrorsAreGatheredInOrderAndDecodingGoesOn) {
  const char* yaml =
      "host_name: h\n"                   // 1
      "output:\n"                        // 2
      "  batch_size: \"x\"\n"            // 3
      "  mode: stdout\n"                 // 4
      "exclude:\n"                       // 5
      "  dst_ports: [80, 70000, 443]\n"  // 6
      "capture:\n"                       // 7
      "  flows:\n"                       // 8
      "    protocols: tcp\n"             // 9
      "heartbeat_seconds: yes\n";        // 10
  Config c = Default();
  auto st = Decode(yaml, c);
  // error() may only be read from a failed result, so the test has to stop here if the document
  // decoded.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg,
            "yaml: unmarshal errors:\n"
            "  line 3: cannot unmarshal !!str `x` into int64\n"
            "  line 6: cannot unmarshal !!int `70000` into uint16\n"
            "  line 9: cannot unmarshal !!str `tcp` into []string\n"
            "  line 10: cannot unmarshal !!bool `yes` into int64");
}

TEST(ConfigYaml, DuplicateKeys) {
  struct Case {
    const char* yaml;
    const char* want;
  } kCases[] = {
      {"output:\n  mode: stdout\n  url: x\n  mode: collector\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"mode\" already defined at line 2"},
      {"heartbeat_seconds: 5\noutput: {}\nheartbeat_seconds: 6\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"heartbeat_seconds\" already defined at "
       "line 1"},
      // The duplicate is gathered with the type errors of other sections.
      {"limits:\n  queue_size: 1\n  queue_size: 2\nheartbeat_seconds: x\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"queue_size\" already defined at line 2\n"
       "  line 4: cannot unmarshal !!str `x` into int64"},
      // Every repeated key of the mapping is named, each against its first line.
      {"output:\n  mode: a\n  url: x\n  mode: b\n  url: y\n  mode: c\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"mode\" already defined at line 2\n"
       "  line 5: mapping key \"url\" already defined at line 3\n"
       "  line 6: mapping key \"mode\" already defined at line 2"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    EXPECT_EQ(DecodeError(k.yaml), k.want);
  }
}

TEST(ConfigYaml, MappingWithDuplicateIsNotDecodedAtAll) {
  // The error already fails the load; what matters here is that the type
  // error inside the refused mapping is not reported as well.
  EXPECT_EQ(DecodeError("output:\n  batch_size: x\n  mode: a\n  mode: b\n"),
            "yaml: unmarshal errors:\n  line 4: mapping key \"mode\" already defined at line 3");
}

// A key written in the mapping beats a merged one whether "<<" stands before or after it. In a
// list of sources the first one holding a key supplies it: with [*a, *b], mode comes from a, and
// batch_size, which a lacks, comes from b. The anchors sit under keys such as "base" that the
// record does not know, so defining them changes no field.
TEST(ConfigYaml, MergeKeysAndAliases) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* mode;
    // 500 is the built-in batch size, expected wherever the merge or alias does not supply one.
    int64_t batch;
    Strings protocols;
  } kCases[] = {
      {"merged fields are defaults for the explicit ones",
       "base: &b {mode: stdout, batch_size: 7}\noutput:\n  <<: *b\n  batch_size: 9\n",
       "stdout",
       9,
       {"tcp", "udp"}},
      {"explicit key before the merge still wins",
       "base: &b {mode: stdout, batch_size: 7}\noutput:\n  batch_size: 9\n  <<: *b\n",
       "stdout",
       9,
       {"tcp", "udp"}},
      {"earlier merge sources win over later ones",
       "a: &a {mode: stdout}\nb: &b {mode: ingest, batch_size: 3}\noutput:\n  <<: [*a, *b]\n",
       "stdout",
       3,
       {"tcp", "udp"}},
      {"merge of a merge",
       "a: &a {batch_size: 4}\nb: &b {<<: *a, mode: syslog}\noutput: {<<: *b}\n",
       "syslog",
       4,
       {"tcp", "udp"}},
      {"inline mapping as merge source",
       "output:\n  <<: {mode: stdout}\n",
       "stdout",
       500,
       {"tcp", "udp"}},
      {"alias reuses a list",
       "p: &p [icmp]\ncapture:\n  flows:\n    protocols: *p\n",
       "collector",
       500,
       {"icmp"}},
      {"alias reuses a scalar",
       "m: &m stdout\noutput:\n  mode: *m\n",
       "stdout",
       500,
       {"tcp", "udp"}},
      {"merge at the top level",
       "defaults: &d\n  output: {mode: stdout}\n<<: *d\n",
       "stdout",
       500,
       {"tcp", "udp"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const Config c = Decoded(k.yaml);
    EXPECT_EQ(c.Output.Mode, k.mode);
    EXPECT_EQ(c.Output.BatchSize, k.batch);
    EXPECT_EQ(c.Capture.Flows.Protocols, k.protocols);
  }
}

// Only a mapping or a sequence of mappings can be merged. The refusal is gathered under the
// unmarshal header like a type error, because the document itself is well-formed YAML.
TEST(ConfigYaml, MergeOfAScalarIsAnError) {
  EXPECT_EQ(DecodeError("output:\n  <<: stdout\n"),
            "yaml: unmarshal errors:\n"
            "  line 2: map merge requires map or sequence of maps as the value");
}

// The second document is valid and would set mode to ingest, so it shows that later documents are
// not applied. The third is malformed, so it shows that reading stops before it: a parser that
// went through the whole stream would fail here.
TEST(ConfigYaml, OnlyTheFirstDocumentIsRead) {
  const Config c =
      Decoded("output:\n  mode: stdout\n---\noutput:\n  mode: ingest\n---\n: : [ broken\n");
  EXPECT_EQ(c.Output.Mode, "stdout");
}

TEST(ConfigYaml, SyntaxErrorsStartWithYamlAndTheLine) {
  struct Case {
    const char* yaml;
    const char* want;
  } kCases[] = {
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"output:\n  mode: x\n mode: y\n", "yaml: line 3: did not find expected key"},
      {"output:\n  - a\n  b: c\n", "yaml: line 3: did not find expected '-' indicator"},
      {"output:\n\tmode: x\n", "yaml: line 2: found character that cannot start any token"},
      {"host_name: \"abc\n", "yaml: line 1: found unexpected end of stream"},
      {"a: 1\nb: 2\nc: \xff\n", "yaml: line 3: invalid leading UTF-8 octet"},
      {"output:\n  mode: *nope\n", "yaml: line 2: unknown anchor \"nope\" referenced"},
      {"a: &a [x, *a]\n", "yaml: line 1: anchor \"a\" value contains itself"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    EXPECT_EQ(DecodeError(k.yaml), k.want);
  }
}

TEST(ConfigYaml, NestingIsCappedAt64Levels) {
  const std::string kTooDeep = "nesting deeper than 64 levels";
  // Wraps inner in n sequences, so nested(3, "x") is "[[[x]]]". The levels inside inner, or behind
  // an alias in it, come on top of n.
  auto nested = [](int n, const std::string& inner) {
    const size_t depth = static_cast<size_t>(n);
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // Anchor a holds 31 levels and b holds a 31 levels down (62); c holds b
  // two levels down, 65 with the root mapping, though no line opens more
  // than 31 brackets.
  const std::string chain = "a: &a " + nested(31, "") + "\nb: &b " + nested(31, "*a") +
                            "\nc: " + nested(2, "*b") + "\n";
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // "" when the document decodes
  } kCases[] = {
      {"64 levels", nested(64, ""), ""},
      {"65 levels", nested(65, ""), "yaml: line 1: " + kTooDeep},
      {"hundreds of thousands, unclosed", std::string(300000, '['), "yaml: line 1: " + kTooDeep},
      {"hundreds of thousands, closed", nested(300000, ""), "yaml: line 1: " + kTooDeep},
      {"mappings in block style, the line of the level past the cap",
       [] {
         std::string y;
         for (int i = 0; i < 70; i++) y += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return y;
       }(),
       "yaml: line 65: " + kTooDeep},
      // The root mapping is the first level, so b itself may hold 63.
      {"alias within the cap", "a: &a " + nested(62, "") + "\nb: [*a]\n", ""},
      {"alias past the cap", "a: &a " + nested(63, "") + "\nb: [*a]\n",
       "yaml: line 2: " + kTooDeep},
      {"chain of anchors", chain, "yaml: line 3: " + kTooDeep},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Parse is called directly because most of these roots are sequences, which Decode refuses
    // with a type error against config.Config. Through Decode, the 64-level case could not be seen
    // to pass.
    auto root = yaml::Parse(k.yaml);
    if (k.want.empty()) {
      EXPECT_TRUE(root) << root.error().msg;
    } else {
      // error() is only valid on a failed parse, so a document that got through must end the test
      // here.
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().msg, k.want);
    }
  }
  // Through the loader, the message carries the usual prefix.
  auto c = LoadBytes(nested(100000, ""));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "parse config: yaml: line 1: " + kTooDeep);
}

// Checks how an unquoted scalar gets its tag, before any field type is involved. Text that fits no
// other form falls back to !!str and is not an error: "0x" has no digits, "0o8" has a digit octal
// lacks, "1e" has no exponent and "_1" starts with an underscore. A dot needs a digit on at least
// one side, so "1." and ".5" are floats but "." is not. Empty text is !!null, which is why a key
// with nothing after the colon counts as null in the tests above.
TEST(ConfigYamlResolver, PlainScalarTags) {
  struct Case {
    const char* text;
    const char* tag;
  } kCases[] = {
      {"", "!!null"},      {"~", "!!null"},        {"Null", "!!null"}, {"nULL", "!!str"},
      {"yes", "!!bool"},   {"OFF", "!!bool"},      {"oN", "!!str"},    {"12", "!!int"},
      {"-0b11", "!!int"},  {"0x", "!!str"},        {"0o", "!!str"},    {"0o8", "!!str"},
      {"1_0", "!!int"},    {"1.", "!!float"},      {".5", "!!float"},  {"-.inf", "!!float"},
      {".NaN", "!!float"}, {"1e", "!!str"},        {".", "!!str"},     {"1.2.3", "!!str"},
      {"<<", "!!merge"},   {"192.0.2.1", "!!str"}, {"+", "!!str"},     {"_1", "!!str"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(yaml::ResolvePlain(k.text), k.tag);
  }
}

}  // namespace
}  // namespace config
