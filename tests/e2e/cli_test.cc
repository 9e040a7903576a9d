// The process entry: switch syntax (in process), and the built binary's exit
// statuses and its standard output and error for the one-shot requests.
#include "agent/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "metrics/render.h"

namespace {

namespace fs = std::filesystem;
using agent::ParsedFlags;
using Outcome = ParsedFlags::Outcome;

// Each row goes through ParseFlags in process, without starting the binary. Rows expecting kOk
// compare all four switches, kError rows compare the message, and kHelp rows compare just the
// outcome, so their remaining columns have no effect.
TEST(CliFlags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string config;  // expected -config value (kOk) or error text (kError)
    bool check, dry, version;
  } kCases[] = {
      {{}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, false, false},
      {{"-config", "a.yaml"}, Outcome::kOk, "a.yaml", false, false, false},
      {{"--config", "a.yaml"}, Outcome::kOk, "a.yaml", false, false, false},
      {{"-config=a=b.yaml"}, Outcome::kOk, "a=b.yaml", false, false, false},
      {{"--config="}, Outcome::kOk, "", false, false, false},
      // A string switch takes the next argument even when it looks like one.
      {{"-config", "-version"}, Outcome::kOk, "-version", false, false, false},
      {{"-check-config", "--dry-run", "-version"},
       Outcome::kOk,
       "/etc/tarnwick/ferrowatch.yaml",
       true,
       true,
       true},
      {{"-dry-run=true"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, true, false},
      {{"-dry-run=1"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, true, false},
      {{"-dry-run=t"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, true, false},
      {{"-dry-run=T"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, true, false},
      {{"-dry-run=TRUE"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, true, false},
      {{"-dry-run=True"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, true, false},
      {{"-dry-run", "-dry-run=0"},
       Outcome::kOk,
       "/etc/tarnwick/ferrowatch.yaml",
       false,
       false,
       false},
      {{"-version=f"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, false, false},
      {{"-version=F", "-version=FALSE", "-check-config=False"},
       Outcome::kOk,
       "/etc/tarnwick/ferrowatch.yaml",
       false,
       false,
       false},
      {{"-version=false"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, false, false},
      // A boolean never takes the next argument: "false" is a positional
      // argument and ends the switches.
      {{"-dry-run", "false", "-version"},
       Outcome::kOk,
       "/etc/tarnwick/ferrowatch.yaml",
       false,
       true,
       false},
      {{"-check-config", "stray", "-version", "-nope"},
       Outcome::kOk,
       "/etc/tarnwick/ferrowatch.yaml",
       true,
       false,
       false},
      {{"--", "-version"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, false, false},
      {{"-", "-version"}, Outcome::kOk, "/etc/tarnwick/ferrowatch.yaml", false, false, false},
      {{"-h"}, Outcome::kHelp, "", false, false, false},
      {{"--help"}, Outcome::kHelp, "", false, false, false},
      {{"-version", "-help=false"}, Outcome::kHelp, "", false, false, false},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope", false, false, false},
      {{"-H"}, Outcome::kError, "flag provided but not defined: -H", false, false, false},
      {{"--nope=1"}, Outcome::kError, "flag provided but not defined: -nope", false, false, false},
      {{"-Config", "x"},
       Outcome::kError,
       "flag provided but not defined: -Config",
       false,
       false,
       false},
      {{"---version"}, Outcome::kError, "bad flag syntax: ---version", false, false, false},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", false, false, false},
      {{"-dry-run=yes"},
       Outcome::kError,
       "invalid boolean value \"yes\" for -dry-run: parse error",
       false,
       false,
       false},
      {{"-version="},
       Outcome::kError,
       "invalid boolean value \"\" for -version: parse error",
       false,
       false,
       false},
      {{"-config"}, Outcome::kError, "flag needs an argument: -config", false, false, false},
  };
  for (const auto& k : kCases) {
    std::string trace;
    // Brackets keep argument borders visible in a failure: {"-config", "a.yaml"} prints as
    // "[-config] [a.yaml] ".
    for (const auto& a : k.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    ParsedFlags p = agent::ParseFlags(k.args);
    // A wrong outcome ends the test here, since the fields below would mean nothing. The parser's
    // own message is printed to show why.
    ASSERT_EQ(static_cast<int>(p.outcome), static_cast<int>(k.outcome)) << p.error;
    if (k.outcome == Outcome::kError) {
      EXPECT_EQ(p.error, k.config);
    }
    if (k.outcome != Outcome::kOk) continue;
    EXPECT_EQ(p.flags.config, k.config);
    EXPECT_EQ(p.flags.checkConfig, k.check);
    EXPECT_EQ(p.flags.dryRun, k.dry);
    EXPECT_EQ(p.flags.version, k.version);
  }
}

TEST(CliFlags, StrictIsABooleanOfItsOwn) {
  EXPECT_FALSE(agent::ParseFlags({}).flags.strict);
  EXPECT_TRUE(agent::ParseFlags({"-strict"}).flags.strict);
  ParsedFlags p = agent::ParseFlags({"--strict=false", "-check-config"});
  EXPECT_FALSE(p.flags.strict);
  EXPECT_TRUE(p.flags.checkConfig);
  p = agent::ParseFlags({"-strict", "-dry-run"});
  EXPECT_TRUE(p.flags.strict && p.flags.dryRun && !p.flags.checkConfig);
}

TEST(CliFlags, UsageListsSwitchesAlphabeticallyWithTheConfigDefault) {
  EXPECT_EQ(agent::Usage("/usr/bin/tnw-ferrowatch"),
            "Usage of /usr/bin/tnw-ferrowatch:\n"
            "  -check-config\n"
            "    \tvalidate the configuration and exit\n"
            "  -config string\n"
            "    \tpath to the configuration file (default \"/etc/tarnwick/ferrowatch.yaml\")\n"
            "  -dry-run\n"
            "    \tprint events to stdout instead of delivering them\n"
            "  -strict\n"
            "    \trefuse configuration keys that no setting has\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

// A status still at -1 means the pipes could not be made and nothing was run. A child ended by
// SIGKILL (9) shows as 137.
struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the built binary with `args`, collecting both streams; kills it after
// `limitSec` so that a run that does not end fails the test instead of
// hanging it.
ProcResult RunBinary(const std::vector<std::string>& args, int limitSec = 20) {
  ProcResult r;
  int outp[2], errp[2];
  // Close-on-exec drops the child's original pipe ends at execv. The copies made by dup2 do not
  // inherit the flag, so descriptors 1 and 2 survive.
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return r;
  }
  std::vector<std::string> argvS{FW_BINARY};
  // argvS must be complete before pointers into it are taken below, because growing the vector may
  // move its strings. It must also outlive the execv call.
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Standard input reads as empty, so the binary cannot wait on the terminal that runs the
    // tests.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from the
    // test process, and 127 then appears as the status.
    _exit(127);
  }
  // The parent must give up its write ends. While it held them, the reads below would not see end
  // of stream, even after the child had died.
  close(outp[1]);
  close(errp[1]);
  struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int remaining = 2;
  timespec start;
  // The monotonic clock keeps a change of the system time from stretching or cutting the limit.
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool killed = false;
  while (remaining > 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared, so the limit can fire up to a second early: a start at 0.9 s and
    // a check at 20.0 s count as 20. The loop goes on after the kill to collect the remaining
    // output.
    if (!killed && now.tv_sec - start.tv_sec >= limitSec) {
      kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "binary did not end within " << limitSec << "s";
    }
    // The 500 ms timeout brings the loop back to the limit check even when the child prints
    // nothing.
    int n = poll(fds, 2, 500);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      // Any event counts, not just POLLIN: a closed pipe with no data left may report only
      // POLLHUP, and the read is what turns that into end of stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of stream, or an error other than EINTR, retires the pipe. poll ignores an entry
        // whose descriptor is -1, and the loop ends once both are retired.
        close(fds[i].fd);
        fds[i].fd = -1;
        remaining--;
      }
    }
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

std::string HostName() {
  // The buffer is zero-filled and its last byte is withheld from gethostname, so the result is
  // terminated even if the name was cut short.
  char buf[HOST_NAME_MAX + 2] = {};
  EXPECT_EQ(gethostname(buf, sizeof(buf) - 1), 0);
  return buf;
}

// Every test gets its own temporary directory holding one valid configuration, so files written by
// one test cannot affect another.
class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fw-cli-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ is set from tmpl afterwards. A failure
    // here skips the test body.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    good_ = Write("good.yaml", kGood);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up leaves the test's result alone.
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before a child can
    // open the file. Binary mode keeps the bytes as hashed by CheckLine.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The hash covers the raw file bytes, comments included, and shows its first 12 hex digits. The
  // host is this machine's name, so this fits configurations that set no host_name.
  std::string CheckLine(const std::string& bytes, const std::string& mode) {
    return "config OK (hash " + config::HexSHA256(bytes).substr(0, 12) + ", host " + HostName() +
           ", output " + mode + ")\n";
  }

  static constexpr const char* kGood = "# test\noutput:\n  mode: stdout\n";
  fs::path dir_;
  std::string good_;
};

// -version wins over the other requests wherever it stands among the switches, and works even when
// the configuration file does not exist.
TEST_F(CliProcess, OneShotRequests) {
  const std::string version = "tnw-ferrowatch 0.5.6\n";
  const std::string ok = CheckLine(kGood, "stdout");
  const std::string missing = (dir_ / "missing.yaml").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } kCases[] = {
      {{"-version"}, 0, version, ""},
      {{"--version", "-config", missing}, 0, version, ""},
      {{"-config", missing, "-version"}, 0, version, ""},
      {{"-version", "-check-config", "-config", good_}, 0, version, ""},
      {{"-version=false", "-check-config", "-config", good_}, 0, ok, ""},
      {{"-check-config", "-config", good_}, 0, ok, ""},
      {{"-dry-run", "-check-config", "--config=" + good_}, 0, ok, ""},
      // Parsing stops at the stray argument: -version after it is not seen.
      {{"-check-config", "-config", good_, "stray", "-version"}, 0, ok, ""},
      {{"-check-config", "-config", good_, "--", "-version"}, 0, ok, ""},
      {{"-check-config", "-config", missing},
       1,
       "",
       "tnw-ferrowatch: read config: open " + missing + ": No such file or directory\n"},
      // Without -check-config a broken file is just as fatal.
      {{"-dry-run", "-config", missing},
       1,
       "",
       "tnw-ferrowatch: read config: open " + missing + ": No such file or directory\n"},
  };
  for (const auto& k : kCases) {
    std::string trace;
    for (const auto& a : k.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProcResult r = RunBinary(k.args);
    EXPECT_EQ(r.status, k.status);
    // Both streams are compared whole, so text sent to the wrong one fails the case.
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
  }
}

// The rows cover a broken rule, an empty file judged by its defaults, a value of the wrong type
// and broken YAML. A quoted "5" is a string, so it is refused as a number.
TEST_F(CliProcess, InvalidConfigurationsAreFatal) {
  struct Case {
    const char* yaml;
    std::string err;
  } kCases[] = {
      {"output: {mode: stdout, batch_size: 0}\n",
       "tnw-ferrowatch: output.batch_size must be >= 1\n"},
      {"", "tnw-ferrowatch: output.url is required for mode \"collector\"\n"},
      {"output:\n  mode: stdout\n  batch_size: \"5\"\n",
       "tnw-ferrowatch: parse config: yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!str `5` into int64\n"},
      {"output: [\n",
       "tnw-ferrowatch: parse config: yaml: line 2: did not find expected node "
       "content\n"},
  };
  int i = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.yaml);
    std::string path = Write("bad" + std::to_string(i++) + ".yaml", k.yaml);
    ProcResult r = RunBinary({"-check-config", "-config", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.err);
  }
}

// Switch errors exit with 2, configuration errors with 1. The row with --bogus after -version
// shows that the whole line is parsed before a request is acted on.
TEST_F(CliProcess, BadSwitchesExitTwoWithUsage) {
  // RunBinary passes FW_BINARY as argv[0], which is the name the binary prints in its usage text.
  const std::string usage = agent::Usage(FW_BINARY);
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } kCases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-version", "--bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.firstLine);
    ProcResult r = RunBinary(k.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.firstLine + usage);
  }
}

// Unlike a bad switch, a help request prints the usage text with no error line before it.
TEST_F(CliProcess, HelpGoesToStandardErrorWithStatusZero) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    ProcResult r = RunBinary({h, "-config", good_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, agent::Usage(FW_BINARY));
  }
}

TEST_F(CliProcess, ShippedExamplePassesTheStrictCheck) {
  const std::string example = FW_SOURCE_DIR "/packaging/ferrowatch.example.yaml";
  std::ifstream in(example, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lax");
    std::vector<std::string> args{"-check-config", "-config", example};
    if (strict) args.push_back("-strict");
    ProcResult r = RunBinary(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, CheckLine(bytes, "stdout"));
    EXPECT_EQ(r.err, "");
  }
}

// The check refuses what start-up would refuse, or what would start and
// never deliver, with the message start-up would give; a dry run prints
// instead of delivering, so it needs no sink. Capture stays on the loopback
// link so that the cases do not depend on the host's interfaces.
TEST_F(CliProcess, CheckFindsWhatStartWouldRefuse) {
  const std::string noCert = Write("no-cert.pem", "not a certificate\n");
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string lo = "capture: {dns: {interfaces: [lo]}}\n";
  const std::string collector = "output: {url: \"https://collector.example/in\", ca_file: ";
  struct Case {
    const char* name;
    std::string yaml;
    std::string err;  // the fatal line without the prefix; "" when the check passes
    bool passesDry;   // the same file under -dry-run passes
  } kCases[] = {
      {"missing CA file of a syslog receiver over TLS",
       "output: {mode: syslog, url: \"logs:6514\", syslog: {transport: tls}, ca_file: " +
           missing + "}\n" + lo,
       "read output.ca_file: open " + missing + ": No such file or directory", true},
      {"missing CA file", collector + missing + "}\n" + lo,
       "read output.ca_file: open " + missing + ": No such file or directory", true},
      {"CA file that is a directory", collector + dir_.string() + "}\n" + lo,
       "read output.ca_file: read " + dir_.string() + ": Is a directory", true},
      {"CA file without a certificate", collector + noCert + "}\n" + lo,
       "output.ca_file \"" + noCert + "\" contains no usable certificate", true},
      {"URL without a host", "output: {url: \"https://\"}\n" + lo,
       "output.url must name a host, got \"https://\"", false},
      {"named interface that does not exist",
       "output: {mode: stdout}\ncapture: {dns: {interfaces: [lo, nosuch0]}}\n",
       "capture: interface nosuch0: No such device", false},
      {"missing interface with DNS capture off",
       "output: {mode: stdout}\ncapture: {dns: {enabled: false, interfaces: [nosuch0]}}\n", "",
       true},
      {"missing credentials of a NATS output",
       "output: {mode: nats, nats: {servers: [\"nats://nats.example:4222\"], stream: S, "
       "creds_file: " + missing + "}}\n" + lo,
       "read output.nats.creds_file: open " + missing + ": No such file or directory", true},
      {"missing CA file of a NATS output over TLS",
       "output: {mode: nats, nats: {servers: [\"tls://nats.example:4222\"], stream: S}, "
       "ca_file: " + missing + "}\n" + lo,
       "read output.ca_file: open " + missing + ": No such file or directory", true},
      // The stream is checked at start, when the agent connects; the check
      // connects nowhere.
      {"NATS servers not there", "output: {mode: nats, nats: {servers: [\"nats://127.0.0.1:1\"], "
       "stream: S}}\n" + lo, "", true},
      {"a usable file", "output: {mode: stdout}\n" + lo, "", true},
  };
  int i = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string path = Write("case" + std::to_string(i++) + ".yaml", k.yaml);
    ProcResult r = RunBinary({"-check-config", "-config", path});
    EXPECT_EQ(r.status, k.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, k.err.empty() ? "" : "tnw-ferrowatch: " + k.err + "\n");
    if (k.err.empty()) {
      EXPECT_EQ(r.out.rfind("config OK (hash ", 0), 0u) << r.out;
    }
    r = RunBinary({"-check-config", "-dry-run", "-config", path});
    EXPECT_EQ(r.status, k.passesDry ? 0 : 1) << r.err;
  }

  // Building a syslog sink connects nowhere: a receiver that is not there
  // yet passes the check.
  const std::string syslog =
      "host_name: Edge-1\noutput: {mode: syslog, url: \"logs:514\"}\n" + lo;
  ProcResult r = RunBinary({"-check-config", "-config", Write("syslog.yaml", syslog)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "config OK (hash " + config::HexSHA256(syslog).substr(0, 12) +
                       ", host Edge-1, output syslog)\n");
}

// The metrics endpoint is bound after the agent has given up every
// privilege, root or not: a port the namespace keeps for privileged
// processes fails at start, so the check refuses it.
TEST_F(CliProcess, CheckRefusesAMetricsPortThatNeedsPrivileges) {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  unsigned lowest = 0;
  if (!(in >> lowest) || lowest <= 80) GTEST_SKIP() << "port 80 needs no privilege here";
  const std::string base = "output: {mode: stdout}\ncapture: {dns: {interfaces: [lo]}}\n";
  ProcResult r = RunBinary(
      {"-check-config", "-config", Write("m80.yaml", base + "metrics: {listen: \"127.0.0.1:80\"}\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tnw-ferrowatch: metrics.listen port must be >= " + std::to_string(lowest) +
                       " to be bound without privileges (net.ipv4.ip_unprivileged_port_start), "
                       "got \"80\"\n");
  const std::string high = "127.0.0.1:" + std::to_string(lowest);
  r = RunBinary({"-check-config", "-config",
                 Write("mhigh.yaml", base + "metrics: {listen: \"" + high + "\"}\n")});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Unknown keys pass by default and are refused with -strict, at the check
// and at a normal start alike.
TEST_F(CliProcess, StrictRefusesUnknownKeys) {
  const std::string yaml =
      "output: {mode: stdout}\ncapture: {dns: {interfaces: [lo]}}\nheartbeat_second: 5\n";
  const std::string path = Write("typo.yaml", yaml);
  ProcResult r = RunBinary({"-check-config", "-config", path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string refused =
      "tnw-ferrowatch: parse config: yaml: unmarshal errors:\n"
      "  line 3: unknown key \"heartbeat_second\" (did you mean \"heartbeat_seconds\"?)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-strict", "-check-config", "-config", path},
        std::vector<std::string>{"-strict", "-dry-run", "-config", path}}) {
    SCOPED_TRACE(args[1]);
    r = RunBinary(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
  }
}

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(FW_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The manual pages name every setting the reader knows, every key an event
// can carry and every built-in metrics family, so that one added without its
// documentation fails here.
TEST(Manual, CoversEverySettingEventKeyAndMetric) {
  const std::string yaml5 = ReadSource("man/ferrowatch.yaml.5.scd");
  const std::string man8 = ReadSource("man/tnw-ferrowatch.8.scd");
  ASSERT_FALSE(yaml5.empty());
  ASSERT_FALSE(man8.empty());
  for (const std::string& key : config::KnownKeys()) {
    EXPECT_NE(yaml5.find("*" + key + "*"), std::string::npos) << "setting " << key;
  }
  // The event record's keys, from its field table.
  const std::string fields = ReadSource("src/event/fields.h");
  size_t n = 0;
  // Entries read "X(KIND, name)".
  for (size_t at = fields.find("X("); at != std::string::npos; at = fields.find("X(", at + 2)) {
    const size_t comma = fields.find(", ", at);
    const size_t close = fields.find(')', at);
    if (comma == std::string::npos || close == std::string::npos || comma > close) continue;
    const std::string key = fields.substr(comma + 2, close - comma - 2);
    if (key.empty() || key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                           std::string::npos) {
      continue;
    }
    n++;
    if (key == "message_text" || key == "error_message" || key == "type" ||
        key == "timestamp" || key == "operation") {
      EXPECT_NE(man8.find(key), std::string::npos) << "event key " << key;
    } else {
      EXPECT_NE(man8.find("_" + key + "_"), std::string::npos) << "event key " << key;
    }
  }
  EXPECT_GT(n, 40u) << "the field table was not found";
  // Every family a page with every optional part present shows.
  metrics::Snapshot snap;
  snap.conntrack = metrics::Snapshot::Conntrack{};
  snap.lastDeliverySeconds = 1;
  snap.configHash = "0123456789ab";
  snap.lastReload = metrics::Snapshot::Reload{1, true};
  snap.process = metrics::Snapshot::Process{};
  const std::string page = metrics::Render(snap, metrics::Format::kOpenMetrics);
  std::set<std::string> names;
  const std::string_view kType = "# TYPE ";
  for (size_t at = page.find(kType); at != std::string::npos; at = page.find(kType, at + 1)) {
    const size_t start = at + kType.size();
    std::string name = page.substr(start, page.find(' ', start) - start);
    if (name.rfind("ferrowatch_", 0) == 0) name = name.substr(11);
    names.insert(name);
  }
  EXPECT_GT(names.size(), 20u);
  for (const std::string& name : names) {
    EXPECT_NE(man8.find("*" + name), std::string::npos) << "metric " << name;
  }
}

TEST_F(CliProcess, DefaultPathIsUsedWithoutConfigSwitch) {
  // With a real file at the default path the result would depend on the machine, so the test is
  // skipped.
  if (fs::exists("/etc/tarnwick/ferrowatch.yaml")) GTEST_SKIP() << "a real configuration exists";
  ProcResult r = RunBinary({"-check-config"});
  EXPECT_EQ(r.status, 1);
  // The path in the message is the proof that the default was tried.
  EXPECT_EQ(r.err,
            "tnw-ferrowatch: read config: open /etc/tarnwick/ferrowatch.yaml: No such file or "
            "directory\n");
}

}  // namespace
