// The rules a loaded configuration must pass (each message, their order),
// the derived host name, prefixes and collector endpoint, and the filter
// questions asked per connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "config/config.h"

namespace config {
namespace {

using Strings = std::vector<std::string>;

// A file that passes every rule, with `extra` appended (later keys of the
// same section would be duplicates, so tests write whole sections).
constexpr const char* kStdout = "host_name: h\noutput:\n  mode: stdout\n";

// Turns an unexpected success into a text that matches no expected message, so a table can compare
// every outcome as a string.
std::string LoadError(const std::string& yaml) {
  auto c = LoadBytes(yaml);
  if (c) return "(no error)";
  return c.error().msg;
}

// For configurations that are expected to load. It returns a value, so it cannot use ASSERT, which
// needs a void function; on failure the test is marked failed and goes on with an empty Config.
// The streamed error is evaluated only when the check fails, when there is an error to read.
Config MustLoad(const std::string& yaml) {
  auto c = LoadBytes(yaml);
  EXPECT_TRUE(c) << yaml << "\n-> " << c.error().msg;
  return c ? *c : Config{};
}

std::string SystemHostName() {
  // The buffer starts zeroed and gethostname is told one byte less than its size, so the last byte
  // stays zero and the name is terminated even if it was cut.
  char buf[HOST_NAME_MAX + 2] = {};
  EXPECT_EQ(gethostname(buf, sizeof(buf) - 1), 0);
  return buf;
}

// Same pattern as MustLoad: a typo in a test address fails the test, which then carries on with a
// default address.
net::IPAddr IP(const char* s) {
  auto a = net::IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : net::IPAddr();
}

TEST(ConfigRules, EachRuleAndItsMessage) {
  struct Case {
    const char* yaml;
    const char* want;
  } kCases[] = {
      {"", "output.url is required for mode \"collector\""},
      {"output: {mode: ingest}", "output.url is required for mode \"ingest\""},
      {"output: {url: \"http://exa mple/\"}",
       "output.url is not a valid URL: parse \"http://exa mple/\": invalid character \" \" at "
       "offset 10"},
      {"output: {url: \"http://[::1/\"}",
       "output.url is not a valid URL: parse \"http://[::1/\": invalid character \"/\" at offset "
       "11"},
      // The message never shows userinfo, query or fragment.
      {"output: {url: \"https://u:pw@exa mple/in?key=k#f\"}",
       "output.url is not a valid URL: parse \"https://exa mple/in\": invalid character \" \" at "
       "offset 16"},
      {"output: {url: \"ftp://c.example/\"}",
       "output.url scheme must be http or https, got \"ftp\""},
      {"output: {url: \"FTP://c.example/\"}",
       "output.url scheme must be http or https, got \"ftp\""},
      {"output: {url: \"//c.example/x\"}", "output.url scheme must be http or https, got \"\""},
      {"output: {url: /ingest}", "output.url scheme must be http or https, got \"\""},
      // Parseable, but with nowhere to deliver to.
      {"output: {url: \"https://\"}", "output.url must name a host, got \"https://\""},
      {"output: {url: \"http://:8080/in\"}", "output.url must name a host, got \"http://:8080/in\""},
      {"output: {url: \"https:///ingest\"}", "output.url must name a host, got \"https:///ingest\""},
      {"output: {url: \"https://user:secret@/in?key=k\"}",
       "output.url must name a host, got \"https:///in\""},
      {"output: {mode: ingest, url: \"https://c.example/\"}",
       "output.token is required for mode \"ingest\""},
      {"output: {url: \"https://c.example:70000/\"}",
       "output.url has an unparseable port \"70000\""},
      {"output: {url: \"https://192.0.2.1:99999999999999999999/\"}",
       "output.url has an unparseable port \"99999999999999999999\""},
      {"output: {mode: syslog}", "output.url is required for mode \"syslog\" (host:port)"},
      {"output: {mode: Collector}",
       "output.mode must be collector, ingest, syslog, stdout or nats, got \"Collector\""},
      {"output: {mode: \" stdout\"}",
       "output.mode must be collector, ingest, syslog, stdout or nats, got \" stdout\""},
      {"output: {mode: \"\"}", "output.mode must be collector, ingest, syslog, stdout or nats, got \"\""},
      {"output: {mode: stdout}\nexclude: {cidrs: [10.0.0.1]}",
       "exclude.cidrs: \"10.0.0.1\" is not valid CIDR: ParsePrefix(\"10.0.0.1\"): no '/'"},
      {"output: {mode: stdout}\nexclude: {cidrs: [\" 10.0.0.0/33 \"]}",
       "exclude.cidrs: \" 10.0.0.0/33 \" is not valid CIDR: ParsePrefix(\"10.0.0.0/33\"): bad bits "
       "after slash: \"33\""},
      {"output: {mode: stdout}\naggregate: {window_seconds: 0}",
       "aggregate.window_seconds must be >= 1"},
      {"output: {mode: stdout}\naggregate: {max_keys: -1}", "aggregate.max_keys must be >= 1"},
      {"output: {mode: stdout, batch_size: 0}", "output.batch_size must be >= 1"},
      {"output: {mode: stdout, batch_seconds: 0}", "output.batch_seconds must be >= 1"},
      {"output: {mode: stdout}\nheartbeat_seconds: 0", "heartbeat_seconds must be >= 1"},
      {"output: {mode: stdout}\ncapture: {flows: {enabled: no}, dns: {enabled: off}}",
       "both capture.flows and capture.dns are disabled: nothing to do"},
      {"output: {mode: stdout}\ncapture: {flows: {protocols: [tcp, sctp]}}",
       "capture.flows.protocols: unknown protocol \"sctp\""},
      {"output: {mode: stdout}\ncapture: {flows: {protocols: [\" tcp\"]}}",
       "capture.flows.protocols: unknown protocol \" tcp\""},
      {"output: {mode: stdout}\ncapture: {flows: {protocols: [\"\"]}}",
       "capture.flows.protocols: unknown protocol \"\""},
      {"output: {mode: stdout}\ncapture: {dns: {scope: Everything}}",
       "capture.dns.scope must be \"host\" or \"all\", got \"everything\""},
      {"output: {mode: stdout}\ncapture: {dns: {scope: \"\"}}",
       "capture.dns.scope must be \"host\" or \"all\", got \"\""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    EXPECT_EQ(LoadError(std::string("host_name: h\n") + k.yaml), k.want);
  }
}

TEST(ConfigRules, OnlyTheFirstBrokenRuleIsReported) {
  // Every rule from the mode on is broken; each case mends the first.
  struct Case {
    const char* mode;
    const char* cidr;
    int window, keys, batch, batchSec, heartbeat;
    bool flows;
    const char* proto;
    const char* want;
  } kCases[] = {
      {"bad", "x", 0, 0, 0, 0, 0, false, "x",
       "output.mode must be collector, ingest, syslog, "
       "stdout or nats, got \"bad\""},
      {"stdout", "x", 0, 0, 0, 0, 0, false, "x",
       "exclude.cidrs: \"x\" is not valid CIDR: ParsePrefix(\"x\"): no '/'"},
      {"stdout", "::/0", 0, 0, 0, 0, 0, false, "x", "aggregate.window_seconds must be >= 1"},
      {"stdout", "::/0", 1, 0, 0, 0, 0, false, "x", "aggregate.max_keys must be >= 1"},
      {"stdout", "::/0", 1, 1, 0, 0, 0, false, "x", "output.batch_size must be >= 1"},
      {"stdout", "::/0", 1, 1, 1, 0, 0, false, "x", "output.batch_seconds must be >= 1"},
      {"stdout", "::/0", 1, 1, 1, 1, 0, false, "x", "heartbeat_seconds must be >= 1"},
      {"stdout", "::/0", 1, 1, 1, 1, 1, false, "x",
       "both capture.flows and capture.dns are disabled: nothing to do"},
      {"stdout", "::/0", 1, 1, 1, 1, 1, true, "x",
       "capture.flows.protocols: unknown protocol \"x\""},
      {"stdout", "::/0", 1, 1, 1, 1, 1, true, "tcp",
       "capture.dns.scope must be \"host\" or \"all\", got \"x\""},
  };
  for (const auto& k : kCases) {
    std::string yaml = std::string("host_name: h\n") + "output: {mode: " + k.mode +
                       ", batch_size: " + std::to_string(k.batch) +
                       ", batch_seconds: " + std::to_string(k.batchSec) + "}\n" +
                       "exclude: {cidrs: [\"" + k.cidr + "\"]}\n" +
                       "aggregate: {enabled: false, window_seconds: " + std::to_string(k.window) +
                       ", max_keys: " + std::to_string(k.keys) +
                       "}\nheartbeat_seconds: " + std::to_string(k.heartbeat) + "\n" +
                       "capture: {flows: {enabled: " + (k.flows ? "true" : "false") +
                       ", protocols: [" + k.proto + "]}, dns: {enabled: false, scope: X}}\n";
    SCOPED_TRACE(yaml);
    EXPECT_EQ(LoadError(yaml), k.want);
  }
}

TEST(ConfigRules, ValuesNoRuleBounds) {
  // Disabled sections still pass, and settings without a rule take anything
  // their type holds.
  const Config c = MustLoad(std::string(kStdout) +
                            "capture:\n  flows: {enabled: false, outbound: no, inbound: no, "
                            "protocols: []}\n  dns: {interfaces: []}\n"
                            "limits: {max_events_per_sec: -5, queue_size: 0}\n");
  // An empty list in the file replaces the default list; only a missing key keeps the default.
  // Loading succeeds with flows off because dns is still enabled by default.
  EXPECT_TRUE(c.Capture.Flows.Protocols.empty());
  EXPECT_TRUE(c.Capture.DNS.Interfaces.empty());
  // The negative rate is kept as given, not clamped to zero.
  EXPECT_EQ(c.Limits.MaxEventsPerSec, -5);
}

TEST(ConfigRules, WholeNumberSettingsHaveSaneRanges) {
  // Each bound passes and one past it fails, with the key and the bound in
  // the message; values where 0 or less means "no limit" keep it.
  struct Case {
    const char* yaml;
    const char* want;  // "" when the file loads
  } kCases[] = {
      {"aggregate: {window_seconds: 86400}", ""},
      {"aggregate: {window_seconds: 86401}", "aggregate.window_seconds must be <= 86400"},
      {"aggregate: {max_keys: 10000000}", ""},
      {"aggregate: {max_keys: 10000001}", "aggregate.max_keys must be <= 10000000"},
      {"output: {mode: stdout, batch_size: 100000}", ""},
      {"output: {mode: stdout, batch_size: 100001}", "output.batch_size must be <= 100000"},
      {"output: {mode: stdout, batch_seconds: 3600}", ""},
      {"output: {mode: stdout, batch_seconds: 9223372036854775807}",
       "output.batch_seconds must be <= 3600"},
      {"heartbeat_seconds: 86400", ""},
      {"heartbeat_seconds: 1e300", "parse config: yaml: unmarshal errors:\n  line 3: cannot "
                                   "unmarshal !!float `1e300` into int64"},
      {"heartbeat_seconds: 1e15", "heartbeat_seconds must be <= 86400"},
      {"output: {mode: stdout, timeout_seconds: 0}", ""},
      {"output: {mode: stdout, timeout_seconds: -3600}", ""},
      {"output: {mode: stdout, timeout_seconds: 3601}", "output.timeout_seconds must be <= 3600"},
      {"output: {mode: stdout, timeout_seconds: -9223372036854775808}",
       "output.timeout_seconds must be >= -3600"},
      {"output: {mode: stdout, spool_max_mb: 1048576}", ""},
      {"output: {mode: stdout, spool_max_mb: -1}", ""},
      {"output: {mode: stdout, spool_max_mb: 8796093022208}",
       "output.spool_max_mb must be <= 1048576"},
      {"output: {mode: stdout, spool_max_mb: -8796093022209}",
       "output.spool_max_mb must be >= -1048576"},
      {"limits: {max_events_per_sec: 10000000}", ""},
      {"limits: {max_events_per_sec: 0x7fffffffffffffff}",
       "limits.max_events_per_sec must be <= 10000000"},
      {"limits: {queue_size: 1000000}", ""},
      {"limits: {queue_size: 1000001}", "limits.queue_size must be <= 1000000"},
      {"limits: {queue_size: -1000001}", "limits.queue_size must be >= -1000000"},
      {"enrich: {dns_names_max_entries: 0}", "enrich.dns_names_max_entries must be >= 1"},
      {"enrich: {dns_names_max_entries: 10000000}", ""},
      {"enrich: {dns_names_max_entries: 10000001}",
       "enrich.dns_names_max_entries must be <= 10000000"},
      {"dns_health: {timeout_seconds: 0}", "dns_health.timeout_seconds must be >= 1"},
      {"dns_health: {timeout_seconds: 300}", ""},
      {"dns_health: {timeout_seconds: 301}", "dns_health.timeout_seconds must be <= 300"},
      {"dns_signals: {window_seconds: 9}", "dns_signals.window_seconds must be >= 10"},
      {"dns_signals: {window_seconds: 86400}", ""},
      {"dns_signals: {min_queries: 0}", "dns_signals.min_queries must be >= 1"},
      {"dns_signals: {min_distinct_names: 0}", "dns_signals.min_distinct_names must be >= 1"},
      {"dns_signals: {long_label: 63}", ""},
      {"dns_signals: {long_label: 64}", "dns_signals.long_label must be <= 63"},
      {"dns_signals: {random_entropy_milli: 0}", ""},
      {"dns_signals: {random_entropy_milli: 8001}", "dns_signals.random_entropy_milli must be <= 8000"},
      {"dns_signals: {nxdomain_domains: 0}", "dns_signals.nxdomain_domains must be >= 1"},
      {"dns_signals: {top_rows: 0}", ""},
      {"dns_signals: {top_rows: 1001}", "dns_signals.top_rows must be <= 1000"},
      {"dns_signals: {max_keys: 1000000}", ""},
      {"dns_signals: {max_keys: 1000001}", "dns_signals.max_keys must be <= 1000000"},
      {"dns_signals: {doh_cidrs: [\"9.9.9.9/32\", \"2620:fe::fe/128\"]}", ""},
      {"dns_signals: {doh_cidrs: [\"9.9.9.9\"]}",
       "dns_signals.doh_cidrs: \"9.9.9.9\" is not valid CIDR: ParsePrefix(\"9.9.9.9\"): no '/'"},
      {"dns_signals: {doh_names: [\"dns.example\", \"\"]}",
       "dns_signals.doh_names: \"\" is not a host name"},
      // 0 is off; when on, 10 to 3600.
      {"capture: {flows: {update_seconds: 0}}", ""},
      {"capture: {flows: {update_seconds: 9}}", "capture.flows.update_seconds must be >= 10"},
      {"capture: {flows: {update_seconds: -1}}", "capture.flows.update_seconds must be >= 10"},
      {"capture: {flows: {update_seconds: 10}}", ""},
      {"capture: {flows: {update_seconds: 3600}}", ""},
      {"capture: {flows: {update_seconds: 3601}}", "capture.flows.update_seconds must be <= 3600"},
      // Fractions are cut toward zero, as for every whole-number setting.
      {"capture: {flows: {update_seconds: 9.9}}", "capture.flows.update_seconds must be >= 10"},
      {"capture: {flows: {update_max_entries: 0}}",
       "capture.flows.update_max_entries must be >= 1"},
      {"capture: {flows: {update_max_entries: 10000000}}", ""},
      {"capture: {flows: {update_max_entries: 10000001}}",
       "capture.flows.update_max_entries must be <= 10000000"},
  };
  for (const auto& k : kCases) {
    std::string yaml = std::string("host_name: h\noutput: {mode: stdout}\n") + k.yaml + "\n";
    if (std::string(k.yaml).rfind("output:", 0) == 0) {
      yaml = std::string("host_name: h\n") + k.yaml + "\n";
    }
    SCOPED_TRACE(yaml);
    auto c = LoadBytes(yaml);
    if (*k.want == '\0') {
      EXPECT_TRUE(c) << c.error().msg;
    } else {
      EXPECT_EQ(c ? "(no error)" : c.error().msg, k.want);
    }
  }
}

TEST(ConfigRules, BoundsComeAfterTheEarlierRulesAndBeforeTheLaterOnes) {
  // A bad mode still wins over an out-of-range number, and an out-of-range
  // number over a disabled capture.
  EXPECT_EQ(LoadError("host_name: h\noutput: {mode: bad}\nlimits: {queue_size: 2000000}\n"),
            "output.mode must be collector, ingest, syslog, stdout or nats, got \"bad\"");
  EXPECT_EQ(LoadError(std::string(kStdout) +
                      "limits: {queue_size: 2000000}\ncapture: {flows: {enabled: no}, dns: "
                      "{enabled: no}}\n"),
            "limits.queue_size must be <= 1000000");
}

// The port must be written out and lie between 1 and 65535, so 0, which would ask the system to
// pick one, is refused. An IPv6 address needs brackets, since in "::1:9100" the last colon could
// belong to the address. An empty string is accepted and skips these checks.
TEST(ConfigRules, MetricsListen) {
  // The values carry their own YAML quotes: without them "[::1]:9100" would begin a list.
  struct Case {
    const char* listen;
    const char* want;  // "" when the file loads
  } kCases[] = {
      {"\"\"", ""},
      {"\"127.0.0.1:9100\"", ""},
      {"\"[::1]:9100\"", ""},
      {"\"localhost:9100\"", ""},
      {"\"0.0.0.0:9100\"", ""},
      {"\"[::]:65535\"", ""},
      // Every address only when written out.
      {"\":9100\"", "metrics.listen must be host:port, got \":9100\""},
      {"\"9100\"", "metrics.listen must be host:port, got \"9100\""},
      {"\"localhost\"", "metrics.listen must be host:port, got \"localhost\""},
      {"\"::1:9100\"", "metrics.listen must be host:port, got \"::1:9100\""},
      {"\"127.0.0.1:0\"", "metrics.listen port must be a number from 1 to 65535, got \"0\""},
      {"\"127.0.0.1:65536\"",
       "metrics.listen port must be a number from 1 to 65535, got \"65536\""},
      {"\"bad_host:9100\"", "metrics.listen has an invalid host \"bad_host\""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.listen);
    auto c = LoadBytes(std::string(kStdout) + "metrics: {listen: " + k.listen + "}\n");
    if (*k.want == '\0') {
      EXPECT_TRUE(c) << c.error().msg;
    } else {
      EXPECT_EQ(c ? "(no error)" : c.error().msg, k.want);
    }
  }
}

// The doubled backslashes leave escapes such as \r for the YAML parser, so the break exists only
// in the decoded token and not in the file text. A check on the raw file would miss it. A tab is
// allowed; CR, LF and NUL are not.
TEST(ConfigRules, TokenWithALineBreakIsRefusedAndNeverShown) {
  struct Case {
    const char* output;
    const char* want;
  } kCases[] = {
      {"{url: \"https://c.example/\", token: \"se\\rcret\"}",
       "output.token must not contain CR, LF or NUL"},
      {"{url: \"https://c.example/\", token: \"secret\\n\"}",
       "output.token must not contain CR, LF or NUL"},
      {"{mode: ingest, url: \"https://c.example/\", token: \"sec\\0ret\"}",
       "output.token must not contain CR, LF or NUL"},
      {"{url: \"https://c.example/\", token: \"se\\tcret\"}", ""},
      // Modes that send no token do not look at it.
      {"{mode: stdout, token: \"secret\\r\\nX-Evil: 1\"}", ""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.output);
    auto c = LoadBytes(std::string("host_name: h\noutput: ") + k.output + "\n");
    if (*k.want == '\0') {
      EXPECT_TRUE(c) << c.error().msg;
      continue;
    }
    // Has to stop the test when the file loads, because the lines below read an error that would
    // not exist.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, k.want);
    // Every refused token in the table starts with "se" and the expected message does not contain
    // these letters, so finding them would mean that part of the token had leaked into the error.
    EXPECT_EQ(c.error().msg.find("se"), std::string::npos);
  }
}

TEST(ConfigWarnings, TokenInClearTextToAnotherHost) {
  const std::string kWarn =
      "WARNING: output.token is sent in clear text: output.url is plain http:// to a host other "
      "than this one; use https://";
  struct Case {
    const char* output;
    bool warns;
  } kCases[] = {
      {"{url: \"http://c.example/\", token: t}", true},
      {"{url: \"HTTP://192.0.2.10:8080/\", token: t}", true},
      {"{mode: ingest, url: \"http://[2001:db8::1]/\", token: t}", true},
      {"{url: \"http://127.0.0.53:8080/\", token: t}", false},
      {"{url: \"http://[::1]:8080/\", token: t}", false},
      {"{url: \"http://[::ffff:127.0.0.1]/\", token: t}", false},
      {"{url: \"http://LocalHost:8080/\", token: t}", false},
      {"{url: \"https://c.example/\", token: t}", false},
      {"{url: \"http://c.example/\"}", false},  // no token, nothing to leak
      {"{url: \"http://c.example/\", token_file: /dev/null}", true},  // a token from a file
      {"{mode: stdout, url: \"http://c.example/\", token: t}", false},
      {"{mode: syslog, url: \"c.example:514\", token: t}", false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.output);
    const Config c = MustLoad(std::string("host_name: h\noutput: ") + k.output + "\n");
    EXPECT_EQ(Warnings(c), k.warns ? Strings{kWarn} : Strings{});
  }
  EXPECT_TRUE(Warnings(Default()).empty());
}

TEST(ConfigRules, HostName) {
  // A missing key and an empty string are treated alike: both fall back to the name the system
  // reports.
  EXPECT_EQ(MustLoad("output: {mode: stdout}").HostName, SystemHostName());
  EXPECT_EQ(MustLoad("host_name: \"\"\noutput: {mode: stdout}").HostName, SystemHostName());
  // As written: not trimmed, not lower-cased.
  EXPECT_EQ(MustLoad("host_name: \" Edge.Example \"\noutput: {mode: stdout}").HostName,
            " Edge.Example ");
}

// The trimmed, lower-cased form is what gets stored, so later code can compare it with "host" and
// "all" directly. Trimming goes beyond ASCII: the no-break space U+00A0 is removed as well as
// spaces and tabs.
TEST(ConfigRules, ScopeIsTrimmedAndLowerCased) {
  struct Case {
    const char* scope;
    const char* want;
  } kCases[] = {
      {"host", "host"},
      {"ALL", "all"},
      {"\"  All \\t\"", "all"},
      {"\"\\u00a0HOST\"", "host"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.scope);
    // kStdout already holds the host name and output sections, so a capture section can follow
    // without a duplicate key.
    EXPECT_EQ(MustLoad(std::string(kStdout) + "capture: {dns: {scope: " + k.scope + "}}")
                  .Capture.DNS.Scope,
              k.want);
  }
}

// Protocol names are accepted in any letter case but not rewritten, unlike the scope. Code that
// compares them must therefore ignore case itself, as WantProto does.
TEST(ConfigRules, ModeAndProtocolsAreStoredAsWritten) {
  const Config c = MustLoad(std::string(kStdout) + "capture: {flows: {protocols: [TCP, Icmp]}}");
  EXPECT_EQ(c.Output.Mode, "stdout");
  EXPECT_EQ(c.Capture.Flows.Protocols, (Strings{"TCP", "Icmp"}));
}

TEST(ConfigRules, ExclusionPrefixesAreTrimmedMaskedAndInOrder) {
  const Config c = MustLoad(std::string(kStdout) +
                            "exclude:\n  cidrs: [\" 10.1.2.3/8 \", \"2001:db8::1/32\", "
                            "\"192.0.2.7/32\", \"\\t::/0\"]\n");
  std::vector<std::string> got;
  // Reads the derived prefixes as text, so one comparison covers their values, their number and
  // their order.
  for (const auto& p : c.Exclude.nets) got.push_back(p.String());
  EXPECT_EQ(got, (Strings{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7/32", "::/0"}));
  // The entries themselves stay as written.
  EXPECT_EQ(c.Exclude.CIDRs[0], " 10.1.2.3/8 ");
}

TEST(ConfigRules, ModesAndWhatTheyRequire) {
  struct Case {
    const char* output;
    bool ok;
  } kCases[] = {
      {"{url: \"https://c.example/\"}", true},
      {"{url: \"HTTPS://c.example/\"}", true},
      {"{url: \"http://c.example/\", token: \"\"}", true},
      {"{mode: ingest, url: \"https://c.example/\", token: t}", true},
      {"{mode: ingest, url: \"https://c.example/\"}", false},
      {"{mode: syslog, url: \"logs.example:514\"}", true},
      {"{mode: syslog, url: \"192.0.2.7:6514\", syslog: {transport: tls, facility: local7}}", true},
      {"{mode: syslog, url: \"[2001:db8::7]:514\", syslog: {transport: udp}}", true},
      {"{mode: syslog, url: \"logs.example:2514\", syslog: {transport: relp, facility: auth}}",
       true},
      {"{mode: stdout}", true},
      {"{mode: stdout, url: \"::: nonsense\"}", true},
      {"{mode: syslog}", false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.output);
    auto c = LoadBytes(std::string("host_name: h\noutput: ") + k.output + "\n");
    EXPECT_EQ(c.has_value(), k.ok) << (c ? "" : c.error().msg);
  }
}

// A syslog receiver is host:port (IPv6 in brackets), reached by one of four
// transports, with a facility of the usual names: anything else could never
// deliver, so the file is refused at load, not at the first batch.
TEST(ConfigRules, SyslogReceiverTransportAndFacility) {
  struct Case {
    const char* output;
    const char* want;
  } kCases[] = {
      {"{mode: syslog, url: \"not a url at all\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"not a url at all\""},
      {"{mode: syslog, url: \"tcp://logs.example:514\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"tcp://logs.example:514\""},
      {"{mode: syslog, url: \"logs.example\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"logs.example\""},
      {"{mode: syslog, url: \"logs.example:0\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"logs.example:0\""},
      {"{mode: syslog, url: \"logs.example:65536\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"logs.example:65536\""},
      {"{mode: syslog, url: \"2001:db8::7:514\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"2001:db8::7:514\""},
      {"{mode: syslog, url: \"[logs]:514\"}",
       "output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got \"[logs]:514\""},
      {"{mode: syslog, url: \"logs:514\", syslog: {transport: TCP}}",
       "output.syslog.transport must be tcp, tls, relp or udp, got \"TCP\""},
      {"{mode: syslog, url: \"logs:514\", client_cert: /x.crt, client_key: /x.key}",
       "output.client_cert and output.client_key need output.syslog.transport tls"},
      {"{mode: syslog, url: \"logs:514\", client_cert: /x.crt}",
       "output.client_cert and output.client_key must be set together"},
      {"{mode: syslog, url: \"logs:514\", syslog: {facility: local8}}",
       "output.syslog.facility must be kern, user, mail, daemon, auth, syslog, lpr, news, uucp, "
       "cron, authpriv, ftp, ntp, security, console or local0 to local7, got \"local8\""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.output);
    auto c = LoadBytes(std::string("host_name: h\noutput: ") + k.output + "\n");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().msg, k.want);
  }
  auto c = LoadBytes("host_name: h\noutput: {mode: syslog, url: \"[2001:db8::7]:6514\"}\n");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Output.Syslog.address.Host, "2001:db8::7");
  EXPECT_EQ(c->Output.Syslog.address.Port, "6514");
  EXPECT_EQ(c->Output.Syslog.facility, 3);
  // The receiver's own address is excluded like a collector's.
  EXPECT_EQ(c->SelfEndpoint(), (std::pair<std::string, uint16_t>{"2001:db8::7", 6514}));
}

// A NATS output needs servers the client can reach with one TLS switch, a
// subject prefix that cannot be read as a wildcard and a stream name the
// server accepts; the stream itself is checked when the sink connects.
TEST(ConfigRules, NATSServersSubjectAndStream) {
  struct Case {
    const char* nats;
    const char* want;  // null: loads
  } kCases[] = {
      {"{servers: [\"nats://127.0.0.1:4222\"], stream: EVENTS}", nullptr},
      {"{servers: [\"nats://a:4222\", \"NATS://u:p@b\"], subject: fw.prod, stream: EV-1}",
       nullptr},
      {"{servers: [\"tls://a:4222\", \"tls://b:4222\"], stream: EVENTS, creds_file: /x.creds}",
       nullptr},
      {"{stream: EVENTS}", "output.nats.servers is required for mode \"nats\""},
      {"{servers: [], stream: EVENTS}", "output.nats.servers is required for mode \"nats\""},
      {"{servers: [\"http://a:4222\"], stream: EVENTS}",
       "output.nats.servers: \"http://a:4222\" is not a nats:// or tls:// URL with a host"},
      {"{servers: [\"a:4222\"], stream: EVENTS}",
       "output.nats.servers: \"a:4222\" is not a nats:// or tls:// URL with a host"},
      {"{servers: [\"nats://\"], stream: EVENTS}",
       "output.nats.servers: \"nats://\" is not a nats:// or tls:// URL with a host"},
      {"{servers: [\"tls://a:4222\", \"nats://b:4222\"], stream: EVENTS}",
       "output.nats.servers must be all nats:// or all tls:// URLs"},
      {"{servers: [\"nats://a\"]}", "output.nats.stream is required for mode \"nats\""},
      {"{servers: [\"nats://a\"], stream: \"a.b\"}",
       "output.nats.stream must be a stream name without spaces, \".\", \"*\", \">\", \"/\" or a "
       "backslash, got \"a.b\""},
      {"{servers: [\"nats://a\"], stream: \"ev ents\"}",
       "output.nats.stream must be a stream name without spaces, \".\", \"*\", \">\", \"/\" or a "
       "backslash, got \"ev ents\""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.nats);
    auto c = LoadBytes(std::string("host_name: h\noutput: {mode: nats, nats: ") + k.nats + "}\n");
    if (k.want == nullptr) {
      EXPECT_TRUE(c.has_value()) << c.error().msg;
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().msg, k.want);
    }
  }
  const char* kBadSubjects[] = {"", ".fw", "fw.", "fw..x", "fw.*", "fw.>", "f w", "fw\\tx"};
  for (const char* subject : kBadSubjects) {
    SCOPED_TRACE(subject);
    auto c = LoadBytes(std::string("host_name: h\noutput: {mode: nats, nats: {servers: "
                                   "[\"nats://a\"], stream: S, subject: \"") +
                       subject + "\"}}\n");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().msg.rfind("output.nats.subject must be dot-separated tokens", 0), 0u)
        << c.error().msg;
  }
  auto c = LoadBytes(
      "host_name: h\noutput: {mode: nats, nats: {servers: [\"nats://a\"], stream: S}}\n");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Output.mode, OutputMode::kNATS);
  EXPECT_EQ(c->Output.NATS.Subject, "ferrowatch");
}

// The token file and the client certificate of the HTTP sink hold for NATS
// too (a certificate only where the servers speak TLS), and every server of
// the list is an endpoint self-exclusion leaves out, the names among them
// also as the agent's own lookups.
TEST(ConfigRules, NATSAuthAndSelfExclusion) {
  const std::string nats = "host_name: h\noutput: {mode: nats, ";
  struct Case {
    std::string output;
    const char* want;  // null: loads
  } const kCases[] = {
      {nats + "token: t, token_file: /dev/null, nats: {servers: [\"nats://a\"], stream: S}}",
       "output.token and output.token_file are mutually exclusive"},
      {nats + "token_file: /nonexistent/t, nats: {servers: [\"nats://a\"], stream: S}}",
       "read output.token_file: open /nonexistent/t: No such file or directory"},
      {nats + "token_file: /dev/null, nats: {servers: [\"nats://a\"], stream: S}}", nullptr},
      {nats + "client_cert: /x.crt, nats: {servers: [\"tls://a\"], stream: S}}",
       "output.client_cert and output.client_key must be set together"},
      {nats +
           "client_cert: /x.crt, client_key: /x.key, nats: {servers: [\"nats://a\"], stream: S}}",
       "output.client_cert and output.client_key need tls:// output.nats.servers"},
      {nats + "client_cert: /x.crt, client_key: /x.key, nats: {servers: [\"tls://a\"], stream: S}}",
       "read output.client_cert: open /x.crt: No such file or directory"},
      {nats + "nats: {servers: [\"nats://a:99999\"], stream: S}}",
       "output.nats.servers has an unparseable port \"99999\""},
      {"host_name: h\nexclude: {self: false}\noutput: {mode: nats, nats: {servers: "
       "[\"nats://a:99999\"], stream: S}}",
       nullptr},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.output);
    auto c = LoadBytes(k.output + "\n");
    if (k.want == nullptr) {
      EXPECT_TRUE(c.has_value()) << c.error().msg;
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().msg, k.want);
    }
  }
  auto c = LoadBytes(nats +
                     "nats: {servers: [\"nats://u:p@NATS-1.Example.:4223\", \"nats://10.0.0.2\", "
                     "\"nats://[::ffff:10.0.0.3]:4000\", \"nats://[2001:db8::1]\", "
                     "\"nats://nats-1.example\"], stream: S}}\n");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Exclude.natsServers,
            (std::vector<std::string>{"nats-1.example:4223", "10.0.0.2:4222", "10.0.0.3:4000",
                                      "[2001:db8::1]:4222", "nats-1.example:4222"}));
  EXPECT_EQ(c->Exclude.natsNames, std::vector<std::string>{"nats-1.example"});
  EXPECT_TRUE(c->SelfLookup("NATS-1.example"));
  EXPECT_FALSE(c->SelfLookup("nats-2.example"));
  // No endpoint of the collector kind: the sink reports the addresses.
  EXPECT_EQ(c->SelfEndpoint(), (std::pair<std::string, uint16_t>{"", 0}));
}

TEST(ConfigSelfExclusion, CollectorEndpointFromTheURL) {
  struct Case {
    const char* url;
    bool self;         // exclude.self
    const char* want;  // SelfEndpoint address text, or the error message
    uint16_t port;
    // Says how to read want: as the error message when true, as the address when false.
    bool fails;
  } kCases[] = {
      {"HTTPS://192.0.2.10/ingest", true, "192.0.2.10", 443, false},
      {"http://192.0.2.10", true, "192.0.2.10", 80, false},
      {"https://192.0.2.10:8443/x", true, "192.0.2.10", 8443, false},
      {"https://[2001:db8::1]:999/", true, "2001:db8::1", 999, false},
      {"https://[::ffff:192.0.2.10]/", true, "192.0.2.10", 443, false},
      {"http://[2001:DB8::1]:0080", true, "2001:db8::1", 80, false},
      {"https://192.0.2.10:/", true, "192.0.2.10", 443, false},
      {"https://user:pw@192.0.2.10:81/", true, "192.0.2.10", 81, false},
      // Names are never resolved: no address, the port all the same.
      {"https://collector.example:8443/", true, "", 8443, false},
      {"http://collector.example", true, "", 80, false},
      {"https://010.0.0.1/", true, "", 443, false},
      // Without self-exclusion nothing is derived and a huge port is harmless.
      {"https://192.0.2.10/", false, "", 0, false},
      {"https://c.example:70000/", false, "", 0, false},
      {"https://c.example:70000/", true, "output.url has an unparseable port \"70000\"", 0, true},
      {"https://c.example:65536/", true, "output.url has an unparseable port \"65536\"", 0, true},
      {"https://c.example:65535/", true, "", 65535, false},
      // host:port without a scheme, two ways: a name reads as a scheme, an
      // address leaves a colon in the first path segment.
      {"collector.example:8443", true,
       "output.url scheme must be http or https, got \"collector.example\"", 0, true},
      {"192.0.2.10:8443", true,
       "output.url is not a valid URL: parse \"192.0.2.10:8443\": invalid character \":\" at "
       "offset 10",
       0, true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.url);
    // The URL goes into a double-quoted YAML string, so a new case that contains a quote or a
    // backslash would need escaping.
    auto c = LoadBytes(std::string("host_name: h\nexclude: {self: ") + (k.self ? "true" : "false") +
                       "}\noutput: {url: \"" + k.url + "\"}\n");
    if (k.fails) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().msg, k.want);
      // The port column means nothing for a failing case, as there is no configuration to ask.
      continue;
    }
    ASSERT_TRUE(c) << c.error().msg;
    auto [addr, port] = c->SelfEndpoint();
    EXPECT_EQ(addr, k.want);
    EXPECT_EQ(port, k.port);
    // The parsed address is set exactly when the endpoint has address text. It is absent both for
    // a collector given by name and when self-exclusion is off.
    EXPECT_EQ(c->Exclude.self.has_value(), addr != "");
    EXPECT_EQ(c->Output.URL, k.url);  // stored as written
  }
}

// Port 0 sets this apart from a collector given by name, which also has an empty address but keeps
// its port.
TEST(ConfigSelfExclusion, StdoutModeHasNoEndpoint) {
  const Config c = MustLoad(std::string(kStdout));
  EXPECT_EQ(c.SelfEndpoint(), (std::pair<std::string, uint16_t>{"", 0}));
}

TEST(ConfigFilters, Excluded) {
  // Covers the three grounds for exclusion in one configuration: a prefix, a listed port, and the
  // collector's own address together with its port. The collector is written as an IPv4-mapped
  // address on purpose and must still match traffic to plain 192.0.2.10.
  const Config withSelf = MustLoad(
      "host_name: h\noutput: {url: \"https://[::ffff:192.0.2.10]:8443/\"}\n"
      "exclude: {cidrs: [\"127.0.0.0/8\", \"::1/128\", \"10.1.2.3/16\"], dst_ports: [53, 0]}\n");
  const Config byName = MustLoad("host_name: h\noutput: {url: \"https://c.example:443/\"}\n");
  // An explicit empty list switches the default prefixes off, and stdout mode has no collector, so
  // nothing is left that could match the loopback addresses below.
  const Config none = MustLoad(std::string(kStdout) + "exclude: {cidrs: []}\n");
  struct Case {
    // Points at the configurations above, which live until the end of the test.
    const Config* cfg;
    const char* addr;
    uint16_t port;
    bool want;
  } kCases[] = {
      {&withSelf, "127.0.0.53", 443, true},
      {&withSelf, "::1", 443, true},
      {&withSelf, "::ffff:127.0.0.1", 443, true},  // unmapped first
      {&withSelf, "10.1.255.255", 443, true},      // masked prefix 10.1.0.0/16
      {&withSelf, "10.2.0.1", 443, false},
      {&withSelf, "::ffff:10.1.0.1", 443, true},
      {&withSelf, "::ffff:7f00:1", 443, true},  // the same mapped loopback
      {&withSelf, "::2", 443, false},
      {&withSelf, "198.51.100.1", 53, true},  // port list, any address
      {&withSelf, "198.51.100.1", 0, true},   // ICMP flows carry port 0
      {&withSelf, "198.51.100.1", 54, false},
      {&withSelf, "192.0.2.10", 8443, true},  // the collector itself
      {&withSelf, "::ffff:192.0.2.10", 8443, true},
      {&withSelf, "192.0.2.10", 443, false},  // same host, other port
      {&withSelf, "192.0.2.11", 8443, false},
      {&byName, "192.0.2.10", 443, false},  // names never match
      {&byName, "127.0.0.1", 443, true},    // default prefixes
      {&none, "127.0.0.1", 80, false},      // exclusions removed
      {&none, "::1", 80, false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.addr) + " port " + std::to_string(k.port));
    EXPECT_EQ(k.cfg->Excluded(IP(k.addr), k.port), k.want);
  }
}

TEST(ConfigFilters, PrefixesMatchOnlyTheirOwnFamily) {
  const Config c = MustLoad(std::string(kStdout) + "exclude: {cidrs: [\"0.0.0.0/0\"]}\n");
  // Port 1 is not on the port list and stdout mode has no collector, so only the prefix can decide
  // the outcome.
  EXPECT_TRUE(c.Excluded(IP("203.0.113.9"), 1));
  EXPECT_FALSE(c.Excluded(IP("2001:db8::9"), 1));
  const Config v6 = MustLoad(std::string(kStdout) + "exclude: {cidrs: [\"::/0\"]}\n");
  // The IPv6 catch-all leaves IPv4 alone, and this holds for the mapped spelling in the next line
  // as well.
  EXPECT_FALSE(v6.Excluded(IP("203.0.113.9"), 1));
  EXPECT_FALSE(v6.Excluded(IP("::ffff:203.0.113.9"), 1));  // unmapped to IPv4 first
  EXPECT_TRUE(v6.Excluded(IP("2001:db8::9"), 1));
}

// Takes the protocol number from the IP header: 6 is TCP, 17 UDP, 1 ICMP and 58 ICMPv6. The single
// name icmp covers both 1 and 58. Numbers without a configurable name, such as 0, 132 (SCTP) and
// 255, are never wanted, and an empty list wants nothing.
TEST(ConfigFilters, WantProto) {
  struct Case {
    const char* protocols;
    uint8_t proto;
    bool want;
  } kCases[] = {
      {"[tcp, udp]", 6, true},
      {"[tcp, udp]", 17, true},
      {"[tcp, udp]", 1, false},
      {"[TCP, Icmp]", 6, true},
      {"[TCP, Icmp]", 1, true},
      {"[TCP, Icmp]", 58, true},
      {"[TCP, Icmp]", 17, false},
      {"[]", 6, false},
      {"[icmp]", 0, false},
      {"[tcp, udp, icmp]", 132, false},
      {"[tcp, udp, icmp]", 255, false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.protocols) + " " + std::to_string(k.proto));
    const Config c =
        MustLoad(std::string(kStdout) + "capture: {flows: {protocols: " + k.protocols + "}}\n");
    // Goes through a loaded configuration rather than a hand-built one, so the names are matched
    // in the spelling that loading stores, such as "TCP" and "Icmp".
    EXPECT_EQ(c.WantProto(k.proto), k.want);
  }
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// The HTTP sink's request settings: their words, the token's two sources,
// and the client certificate's pairing and scheme. The files' own checks
// (certificate and key contents) are the output tests'; here only that
// loading runs them.
TEST(ConfigRules, DeliverySettings) {
  char tmpl[] = "/tmp/fw-config-delivery-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/token", bad = dir + "/bad", none = dir + "/none";
  FILE* f = std::fopen(good.c_str(), "w");
  std::fputs("tok\n", f);
  std::fclose(f);
  f = std::fopen(bad.c_str(), "w");
  std::fputs("t\nok\n", f);
  std::fclose(f);
  const std::string https = "output: {url: \"https://c.example/\", ";
  struct Case {
    std::string yaml;
    std::string want;
  } kCases[] = {
      {https + "compression: zstd, body: ndjson, batch_ids: true}", "(no error)"},
      {https + "compression: gzip}", "(no error)"},
      {https + "compression: Zstd}", "output.compression must be none, gzip or zstd, got \"Zstd\""},
      {https + "compression: \"\"}", "output.compression must be none, gzip or zstd, got \"\""},
      {https + "body: json}", "output.body must be array or ndjson, got \"json\""},
      // Checked in every mode, so a typo shows before the mode is switched.
      {"output: {mode: stdout, body: lines}", "output.body must be array or ndjson, got \"lines\""},
      {"output: {mode: ingest, url: \"https://c.example/\", token_file: " + good + "}",
       "(no error)"},
      {https + "token: t, token_file: " + good + "}",
       "output.token and output.token_file are mutually exclusive"},
      {https + "token_file: " + none + "}",
       "read output.token_file: open " + none + ": No such file or directory"},
      {https + "token_file: " + bad + "}", "output.token_file must not contain CR, LF or NUL"},
      {https + "client_cert: /x.crt}",
       "output.client_cert and output.client_key must be set together"},
      {https + "client_key: /x.key}",
       "output.client_cert and output.client_key must be set together"},
      {"output: {url: \"http://c.example/\", client_cert: /x.crt, client_key: /x.key}",
       "output.client_cert and output.client_key need an https output.url"},
      {https + "client_cert: " + none + ", client_key: " + none + "}",
       "read output.client_cert: open " + none + ": No such file or directory"},
      {https + "max_in_flight: 16}", "(no error)"},
      {https + "max_in_flight: 0}", "output.max_in_flight must be >= 1"},
      {https + "max_in_flight: 17}", "output.max_in_flight must be <= 16"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    EXPECT_EQ(LoadError("host_name: h\n" + k.yaml), k.want);
  }
  const Config c = MustLoad("host_name: h\n" + https + "token_file: " + good + "}");
  EXPECT_EQ(c.Output.Token, "");  // the sink reads the file; the token is never copied here
  EXPECT_EQ(c.Output.TokenFile, good);
  const Config d = Default();
  EXPECT_EQ(d.Output.Compression, "none");
  EXPECT_EQ(d.Output.Body, "array");
  EXPECT_FALSE(d.Output.BatchIDs);
  EXPECT_EQ(d.Output.MaxInFlight, 1);
  std::remove(good.c_str());
  std::remove(bad.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace config
