// The syslog sink beside the HTTP sink on the same events: batches of 500
// mixed flow and DNS events delivered to a real rsyslogd on loopback over
// TCP and RELP, and to the recording HTTP collector of the output tests.
//
// Each reports events per second (wall time, receiver included) and
// `sink_cpu_ns_per_event`, the CPU time of the delivering thread alone per
// event: what the agent pays, whatever the receiver costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "event/event.h"
#include "output/batch.h"
#include "output/http_sink.h"
#include "output/rsyslog.h"
#include "output/syslog_sink.h"
#include "output/test_server.h"
#include "lib/mixed_events.h"

namespace {

using namespace std::chrono_literals;
using output::testing::Rsyslog;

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
    rs = std::make_unique<Rsyslog>(dir, nullptr);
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

void run(benchmark::State& state, output::Sink& sink) {
  const output::Batch batch = mixedBatch();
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
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["sink_cpu_ns_per_event"] = cpu / static_cast<double>(state.iterations() * kBatch);
  state.counters["bytes_per_event"] = static_cast<double>(batch.body().size()) / kBatch;
}

void BM_Syslog(benchmark::State& state, output::SyslogTransport t) {
  Receiver& r = receiver();
  if (!r.rs) {
    state.SkipWithError("rsyslogd did not start");
    return;
  }
  output::SyslogOptions o;
  o.Host = "127.0.0.1";
  o.Transport = t;
  o.Port = std::to_string(t == output::SyslogTransport::kRELP ? r.rs->ports().relp
                                                               : r.rs->ports().tcp);
  auto sink = output::NewSyslogSink(o);
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  run(state, **sink);
}
BENCHMARK_CAPTURE(BM_Syslog, tcp, output::SyslogTransport::kTCP)->UseRealTime();
BENCHMARK_CAPTURE(BM_Syslog, relp, output::SyslogTransport::kRELP)->UseRealTime();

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
