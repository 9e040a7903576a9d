// The syslog sink beside the HTTP sink on the same events: batches of 500
// mixed flow and DNS events delivered to a real rsyslogd on loopback over
// TCP and RELP, and to the recording HTTP collector of the output tests.
//
// Each reports events per second (wall time, receiver included) and
// `sink_cpu_ns_per_event`, the CPU time of the delivering thread alone per
// event: what the agent pays, whatever the receiver costs. The syslog cases
// also report what the receiver paid: `receiver_cpu_ns_per_event` (all of
// rsyslogd's threads) and `receiver_input_busy`, the share of one core its
// busiest input thread used. RELP goes to two inputs of the same rsyslogd:
// `relp` hands every message to the main queue as the tests' receiver does,
// `relp_direct` runs the action in the input's thread (queue.type="Direct"),
// the setting the README recommends for RELP receivers. `BM_RELPBareClient`
// is the least a RELP client can do, for comparison: it says whether a
// ceiling is the sink's or the receiver's.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "event/event.h"
#include "output/batch.h"
#include "output/http_sink.h"
#include "output/relp.h"
#include "output/rsyslog.h"
#include "output/syslog_format.h"
#include "output/syslog_sink.h"
#include "output/test_server.h"
#include "lib/mixed_events.h"

namespace {

using namespace std::chrono_literals;
using output::testing::Rsyslog;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 500;

output::Batch mixedBatch() {
  output::Batch b;
  for (int i = 0; i < kBatch; i++) b.Add(bench::MixedEvent(static_cast<uint64_t>(i)));
  return b;
}

// One rsyslogd for the whole run, writing to a directory of its own.
struct Receiver {
  std::string dir;
  std::unique_ptr<Rsyslog> rs;
  Receiver() {
    char tmpl[] = "/tmp/fw-bench-syslog-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    rs = std::make_unique<Rsyslog>(dir, nullptr, /*directRELP=*/true);
    if (!rs->start()) rs.reset();
  }
  ~Receiver() {
    rs.reset();
    std::filesystem::remove_all(dir);
  }
};

Receiver& receiver() {
  static Receiver r;
  return r;
}

enum class Input { kTCP, kRELP, kRELPDirect };

uint16_t portOf(const Rsyslog& rs, Input in) {
  switch (in) {
    case Input::kTCP: return rs.ports().tcp;
    case Input::kRELP: return rs.ports().relp;
    case Input::kRELPDirect: return rs.ports().relpDirect;
  }
  return 0;
}

// CPU ticks of each of a process's threads, by thread id, with its name.
struct ThreadTicks {
  std::map<std::string, std::pair<std::string, uint64_t>> byTID;
};

ThreadTicks threadTicks(pid_t pid) {
  ThreadTicks t;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return t;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(base + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state and then fields 4..; utime and stime are 14, 15.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    t.byTID[e->d_name] = {line.substr(open + 1, close - open - 1), utime + stime};
  }
  ::closedir(d);
  return t;
}

// The receiver's side of a run: all of its CPU per event, and the share of
// one core its busiest input thread ("in:imtcp", "in:imrelp") used.
class ReceiverCost {
 public:
  explicit ReceiverCost(pid_t pid) : pid_(pid), before_(threadTicks(pid)), t0_(Clock::now()) {}

  void report(benchmark::State& state, uint64_t events) const {
    const ThreadTicks after = threadTicks(pid_);
    const double wall = std::chrono::duration<double>(Clock::now() - t0_).count();
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    double all = 0, busiest = 0;
    for (const auto& [tid, now] : after.byTID) {
      const auto was = before_.byTID.find(tid);
      const uint64_t from = was == before_.byTID.end() ? 0 : was->second.second;
      const double secs = static_cast<double>(now.second - from) * tick;
      all += secs;
      if (now.first.rfind("in:", 0) == 0) busiest = std::max(busiest, secs);
    }
    if (events == 0 || wall <= 0) return;
    state.counters["receiver_cpu_ns_per_event"] = all * 1e9 / static_cast<double>(events);
    state.counters["receiver_input_busy"] = busiest / wall;
  }

 private:
  pid_t pid_;
  ThreadTicks before_;
  Clock::time_point t0_;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void run(benchmark::State& state, output::Sink& sink, const Rsyslog* rs = nullptr) {
  const output::Batch batch = mixedBatch();
  std::optional<ReceiverCost> cost;
  if (rs != nullptr) cost.emplace(rs->pid());
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = bench::CPUNanos(CLOCK_THREAD_CPUTIME_ID);
    auto st = sink.DeliverBatch(batch);
    cpu += bench::CPUNanos(CLOCK_THREAD_CPUTIME_ID) - t0;
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  const uint64_t events = state.iterations() * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["sink_cpu_ns_per_event"] = cpu / static_cast<double>(events);
  state.counters["bytes_per_event"] = static_cast<double>(batch.body().size()) / kBatch;
  if (cost) cost->report(state, events);
}

void BM_Syslog(benchmark::State& state, Input in) {
  Receiver& r = receiver();
  if (!r.rs) {
    state.SkipWithError("rsyslogd did not start");
    return;
  }
  output::SyslogOptions o;
  o.Host = "127.0.0.1";
  o.Transport = in == Input::kTCP ? output::SyslogTransport::kTCP : output::SyslogTransport::kRELP;
  o.Port = std::to_string(portOf(*r.rs, in));
  auto sink = output::NewSyslogSink(o);
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  run(state, **sink, r.rs.get());
}
BENCHMARK_CAPTURE(BM_Syslog, tcp, Input::kTCP)->UseRealTime();
BENCHMARK_CAPTURE(BM_Syslog, relp, Input::kRELP)->UseRealTime();
BENCHMARK_CAPTURE(BM_Syslog, relp_direct, Input::kRELPDirect)->UseRealTime();

// The least a RELP client can do: the same messages go out as fast as the
// socket takes them, with no window and no checks, while a second thread
// reads the responses as the sink does (acknowledged at once, a moment's
// pause to let the next ones gather) and only counts them. A ceiling that
// this client shares with the sink is the receiver's.
void BM_RELPBareClient(benchmark::State& state, Input input) {
  Receiver& r = receiver();
  if (!r.rs) {
    state.SkipWithError("rsyslogd did not start");
    return;
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(portOf(*r.rs, input));
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect");
    return;
  }
  std::string out;
  output::AppendRELPFrame(out, 1, "open", "relp_version=0\nrelp_software=bench\ncommands=syslog");
  if (!sendAll(fd.get(), out)) {
    state.SkipWithError("send open");
    return;
  }
  std::string in;
  for (output::RELPFrame f;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      state.SkipWithError("no response to open");
      return;
    }
    in.append(buf, static_cast<size_t>(n));
    auto used = output::ParseRELPFrame(in, &f);
    if (used && *used == 0) continue;
    if (!used || *used != in.size()) {
      state.SkipWithError("unexpected response to open");
      return;
    }
    break;
  }

  // Responses are counted by their line ends: "TXNR rsp 6 200 OK" has one.
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> bad{false};
  std::jthread reader([&](std::stop_token stop) {
    std::vector<char> buf(256 * 1024);
    while (!stop.stop_requested()) {
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        bad = !stop.stop_requested();
        acked.notify_all();
        return;
      }
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      acked.fetch_add(static_cast<uint64_t>(std::count(buf.data(), buf.data() + n, '\n')));
      acked.notify_all();
      std::this_thread::sleep_for(200us);
    }
  });

  // An iteration is a run of batches and ends with the last response in,
  // so that nothing is still in the socket buffers when the clock stops.
  constexpr int kBatches = 20;
  const output::Batch batch = mixedBatch();
  output::SyslogFormat format;
  format.procID = std::to_string(::getpid());
  std::string msg;
  uint32_t txnr = 2;
  uint64_t sent = 0;
  ReceiverCost cost(r.rs->pid());
  const double t0 = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    for (int b = 0; b < kBatches && !bad; b++) {
      out.clear();
      for (size_t i = 0; i < batch.size(); i++) {
        msg.clear();
        output::AppendSyslogMessage(msg, format, batch.element(i));
        output::AppendRELPFrame(out, txnr++, "syslog", msg);
      }
      if (!sendAll(fd.get(), out)) bad = true;
      sent += batch.size();
    }
    for (uint64_t got = acked.load(); got < sent && !bad; got = acked.load()) acked.wait(got);
    if (bad) break;
  }
  const double cpu = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - t0;
  const bool failed = bad.load();
  reader.request_stop();
  ::shutdown(fd.get(), SHUT_RDWR);
  reader.join();
  if (failed) {
    state.SkipWithError("the receiver closed the connection");
    return;
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["client_cpu_ns_per_event"] = cpu / static_cast<double>(sent);
  cost.report(state, sent);
}
BENCHMARK_CAPTURE(BM_RELPBareClient, relp, Input::kRELP)->UseRealTime();
BENCHMARK_CAPTURE(BM_RELPBareClient, relp_direct, Input::kRELPDirect)->UseRealTime();

void BM_HTTP(benchmark::State& state) {
  output::testing::TestServer::Options so;
  so.record = false;
  output::testing::TestServer srv(so);
  auto sink = output::NewHTTPSink(srv.url(), "token", 10s, output::TLSOptions{});
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  run(state, **sink);
}
BENCHMARK(BM_HTTP)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
