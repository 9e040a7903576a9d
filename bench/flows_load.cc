// Load harness for the conntrack watcher on the real kernel (root only).
//
// In a throw-away network namespace, a generator process opens and closes
// TCP connections at a given rate while the watcher (in this process) and
// `conntrack -E` (conntrack-tools, as a yardstick) both listen to the same
// events. Reports, for each, the events seen, events per second, overruns
// and CPU time, so the watcher's cost can be read against a known tool.
//
//   bench_flows_load [rate per second] [seconds] [receive buffer bytes]
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "flows/conntrack.h"
#include "flows/netns_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }
double Cpu(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

// The generator: runs inside the namespace (started through `ip netns
// exec`), accepts on 127.0.0.1:port and connects to it `rate` times a second.
// Connections end with a reset so no TIME_WAIT state piles up.
int Generate(int rate, int seconds) {
  base::UniqueFd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(l.get(), 4096) != 0) {
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      base::UniqueFd c(accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  const linger rst{1, 0};
  long made = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (long i = 0;; i++) {
    const auto due = start + std::chrono::nanoseconds(i * 1000000000LL / rate);
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    base::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
    if (connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) made++;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  // Wake the acceptor once more so it sees `done`.
  base::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  acceptor.join();
  std::printf("generator: %ld connections in %.2f s (%.0f/s)\n", made, took, made / took);
  return 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

long CountLines(const std::string& path, const std::string& needle = "") {
  std::ifstream in(path);
  std::string line;
  long n = 0;
  while (std::getline(in, line)) {
    if (needle.empty() || line.find(needle) != std::string::npos) n++;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--generate") {
    return Generate(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  const int rate = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rcvbuf = argc > 3 ? std::atoi(argv[3]) : flows::kReadBuffer;

  auto ns = flows::testing::Netns::Create("L");
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().msg.c_str());
    return 1;
  }
  if (auto st = ns->EnableConntrack(); !st) {
    std::fprintf(stderr, "%s\n", st.error().msg.c_str());
    return 1;
  }
  // Closed connections are reaped within a second or two, so destroy events
  // flow during the run and not only at the final flush.
  (void)ns->Exec({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_tcp_timeout_close=1"});

  std::atomic<uint64_t> handled{0};
  std::unique_ptr<flows::Watcher> w;
  std::promise<bool> opened;
  std::thread runner([&] {
    if (!flows::testing::EnterNetns(ns->name())) {
      opened.set_value(false);
      return;
    }
    auto r = flows::Watcher::Open(rcvbuf);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().msg.c_str());
      opened.set_value(false);
      return;
    }
    w = std::move(*r);
    opened.set_value(true);
    (void)w->Run({}, [&](const flows::Flow&) { handled.fetch_add(1, std::memory_order_relaxed); });
  });
  if (!opened.get_future().get()) {
    runner.join();
    return 1;
  }

  const std::string tmp = "/tmp/fw_flows_load_" + std::to_string(getpid());
  const pid_t ct =
      Spawn({"ip", "netns", "exec", ns->name(), "conntrack", "-E", "-e", "NEW,DESTROY", "-b",
             std::to_string(rcvbuf)},
            tmp + ".out", tmp + ".err");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both subscribed

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const pid_t gen = Spawn({"ip", "netns", "exec", ns->name(), self, "--generate",
                           std::to_string(rate), std::to_string(seconds)},
                          tmp + ".gen", "/dev/null");
  int status = 0;
  waitpid(gen, &status, 0);
  (void)ns->Exec({"conntrack", "-F"});
  // Let both listeners drain what is queued.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  kill(ct, SIGINT);
  rusage ctUsage{};
  wait4(ct, &status, 0, &ctUsage);

  const flows::ReceivedCounts rc = w->Received();
  const uint64_t wEvents = rc.gotNew + rc.gotDestroy;
  const double wCpu = Cpu(after) - Cpu(before);
  const long ctEvents = CountLines(tmp + ".out");
  const long ctEnobufs = CountLines(tmp + ".err", "ENOBUFS");

  std::ifstream genOut(tmp + ".gen");
  std::string line;
  while (std::getline(genOut, line)) std::printf("%s\n", line.c_str());
  std::printf("window %.2f s (run + flush + 2 s drain), receive buffer %d bytes\n", wall, rcvbuf);
  std::printf("%-14s %10s %10s %10s %10s %12s\n", "listener", "events", "events/s", "enobufs",
              "cpu s", "cpu us/event");
  std::printf("%-14s %10lu %10.0f %10lu %10.3f %12.2f\n", "watcher", (unsigned long)wEvents,
              wEvents / wall, (unsigned long)w->Enobufs(), wCpu,
              wEvents ? wCpu * 1e6 / wEvents : 0.0);
  std::printf("%-14s %10ld %10.0f %10ld %10.3f %12.2f\n", "conntrack -E", ctEvents,
              ctEvents / wall, ctEnobufs, Cpu(ctUsage), ctEvents ? Cpu(ctUsage) * 1e6 / ctEvents : 0.0);
  std::printf("watcher: handled %lu flows (new %lu, destroy %lu, other %lu), errors %lu\n",
              (unsigned long)handled.load(), (unsigned long)rc.gotNew,
              (unsigned long)rc.gotDestroy, (unsigned long)rc.gotOther,
              (unsigned long)w->Errors());

  w->Close();
  runner.join();
  for (const char* s : {".out", ".err", ".gen"}) unlink((tmp + s).c_str());
  return 0;
}
