// The NATS JetStream sink beside the HTTP sink on the same events, and the
// sink's long fault run.
//
// Benchmarks: batches of 500 mixed flow and DNS events (new events every
// batch, so that the stream de-duplicates nothing) published into an R3
// stream on three nats-server processes on loopback, and posted to the
// recording HTTP collector of the output tests. Each reports events per second
// (wall time, servers included), `sink_cpu_ns_per_event` (the delivering
// thread alone) and, for NATS, `process_cpu_ns_per_event`, which adds the
// client library's own threads (the collector of the HTTP case runs in this
// process, so it has no such figure).
//
// `bench_output_nats --fault [seconds]` instead runs the writer at 50k
// events/s for a minute (or the given time) into the R3 stream while a
// follower, then the leader, are killed with SIGKILL and started again, then
// the whole cluster is stopped for a third of the run and started again; it
// then checks that the stream holds exactly the events counted as sent, each
// once, with nothing left in the spool, and prints the counts.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "event/event.h"
#include "output/batch.h"
#include "output/http_sink.h"
#include "output/nats_server.h"
#include "output/nats_sink.h"
#include "output/test_server.h"
#include "output/writer.h"
#include "lib/mixed_events.h"

namespace {

using namespace std::chrono_literals;
using output::testing::NATSCluster;
using output::testing::NATSProbe;

constexpr int kBatch = 500;

void fillBatch(output::Batch& b, uint64_t& next) {
  b.Clear();
  for (int i = 0; i < kBatch; i++) b.Add(bench::MixedEvent(next++));
}

// One cluster of three with an R3 stream for the whole run.
struct Cluster {
  std::unique_ptr<NATSCluster> c;
  bool ok = false;
  Cluster() {
    c = std::make_unique<NATSCluster>(3);
    if (!c->start()) return;
    NATSProbe probe(c->urls());
    ok = probe.addStream("FW", {"fw.>"}, 3);
  }
};

Cluster& cluster() {
  static Cluster c;
  return c;
}

output::NATSOptions natsOptions(const NATSCluster& c) {
  output::NATSOptions o;
  o.Servers = c.urls();
  o.Subject = "fw";
  o.Stream = "FW";
  o.Host = "web-01";
  o.Timeout = 15s;
  return o;
}

void run(benchmark::State& state, output::Sink& sink, bool processCPU) {
  output::Batch batch;
  uint64_t next = 0;
  double cpu = 0, proc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fillBatch(batch, next);
    state.ResumeTiming();
    const double t0 = bench::CPUNanos(CLOCK_THREAD_CPUTIME_ID);
    const double p0 = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
    auto st = sink.DeliverBatch(batch);
    cpu += bench::CPUNanos(CLOCK_THREAD_CPUTIME_ID) - t0;
    proc += bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - p0;
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
  const double events = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["sink_cpu_ns_per_event"] = cpu / events;
  if (processCPU) state.counters["process_cpu_ns_per_event"] = proc / events;
  state.counters["bytes_per_event"] = static_cast<double>(batch.body().size()) / kBatch;
}

void BM_NATS_R3(benchmark::State& state) {
  Cluster& c = cluster();
  if (!c.ok) {
    state.SkipWithError("the nats-server cluster did not start");
    return;
  }
  auto sink = output::NewNATSSink(natsOptions(*c.c));
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  run(state, **sink, true);
}
BENCHMARK(BM_NATS_R3)->UseRealTime()->MinTime(5);

void BM_HTTP(benchmark::State& state) {
  output::testing::TestServer::Options so;
  so.record = false;
  output::testing::TestServer srv(so);
  auto sink = output::NewHTTPSink(srv.url(), "token", 10s, output::TLSOptions{});
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  run(state, **sink, false);
}
BENCHMARK(BM_HTTP)->UseRealTime()->MinTime(5);

int faultRun(int seconds) {
  using Clock = std::chrono::steady_clock;
  const std::string spool = "/tmp/fw-bench-nats-spool-" + std::to_string(::getpid());
  NATSCluster c(3);
  if (!c.start()) {
    std::fprintf(stderr, "cluster did not start\n");
    return 1;
  }
  NATSProbe probe(c.urls());
  if (!probe.addStream("FW", {"fw.>"}, 3)) {
    std::fprintf(stderr, "stream not made\n");
    return 1;
  }
  output::NATSOptions no = natsOptions(c);
  no.Timeout = 5s;
  auto made = output::NewNATSSink(no);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  std::shared_ptr<output::NATSSink> sink = std::move(*made);
  output::Stats stats;
  output::Options o;
  o.BatchSize = 500;
  o.BatchInterval = 1s;
  o.QueueSize = 200000;
  o.SpoolDir = spool;
  o.SpoolMaxBytes = int64_t{8} << 30;
  uint64_t errors = 0;
  auto w = output::Writer::New(sink, o, stats, [&](const base::Error&) { errors++; });
  if (!w) return 1;
  output::Writer& writer = **w;
  writer.Start();

  const double p0 = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    const auto start = Clock::now();
    event::Event e;
    for (uint64_t i = 0; producing.load(); i++) {
      e = bench::MixedEvent(i);
      writer.Enqueue(e);
      if (i % 50 == 49) std::this_thread::sleep_until(start + (i + 1) * 20us);
    }
  });
  const auto t0 = Clock::now();
  const auto at = [&](double frac) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int64_t>(frac * seconds * 1000)));
  };
  auto log = [&](const char* what, const std::string& node = "") {
    std::printf("%6.1fs %s%s (sent %lu, spooled %lu)\n",
                std::chrono::duration<double>(Clock::now() - t0).count(), what, node.c_str(),
                static_cast<unsigned long>(stats.Sent.load()),
                static_cast<unsigned long>(stats.Spooled.load()));
    std::fflush(stdout);
  };
  at(0.15);
  const std::string leader = probe.leader("FW");
  auto& follower = *(leader == "n1" ? c.servers()[1] : c.servers()[0]);
  follower.kill(9);
  log("kill -9 follower ", follower.name());
  at(0.28);
  (void)follower.start();
  log("follower started");
  at(0.40);
  const std::string leader2 = probe.leader("FW");
  c.server(leader2).kill(9);
  log("kill -9 leader ", leader2);
  at(0.52);
  (void)c.server(leader2).start();
  log("leader started");
  at(0.62);
  for (auto& s : c.servers()) s->kill(15);
  log("all three stopped");
  at(0.95);
  for (auto& s : c.servers()) (void)s->start();
  log("all three started");
  at(1.0);
  producing.store(false);
  producer.join();
  log("producer stopped");

  const auto until = Clock::now() + 180s;
  while (Clock::now() < until &&
         (stats.QueueDepth.load() > 0 || stats.SpoolFiles.load() > 0 ||
          stats.Sent.load() + stats.DroppedQueue.load() < stats.Emitted.load())) {
    std::this_thread::sleep_for(200ms);
  }
  writer.Stop();
  log("writer stopped");
  const double cpu = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - p0;

  std::vector<output::testing::StoredMessage> got;
  for (int i = 0; i < 20 && got.size() < stats.Sent.load(); i++) got = probe.read("FW");
  std::set<std::string> ids;
  for (const auto& m : got) ids.insert(m.id);
  const output::NATSCounts n = sink->Counts();
  std::printf(
      "emitted %lu sent %lu dropped_queue %lu dropped_spool %lu spool_files %lu spooled %lu "
      "delivery_errors %lu\n"
      "stream messages %zu distinct ids %zu\n"
      "published %lu acked %lu duplicates %lu disconnects %lu reconnects %lu\n",
      static_cast<unsigned long>(stats.Emitted.load()),
      static_cast<unsigned long>(stats.Sent.load()),
      static_cast<unsigned long>(stats.DroppedQueue.load()),
      static_cast<unsigned long>(stats.DroppedSpool.load()),
      static_cast<unsigned long>(stats.SpoolFiles.load()),
      static_cast<unsigned long>(stats.Spooled.load()), static_cast<unsigned long>(errors),
      got.size(), ids.size(), static_cast<unsigned long>(n.published),
      static_cast<unsigned long>(n.acked), static_cast<unsigned long>(n.duplicates),
      static_cast<unsigned long>(n.disconnects), static_cast<unsigned long>(n.reconnects));
  std::printf("publish errors:");
  for (size_t i = 0; i < output::kNATSErrors; i++) {
    std::printf(" %s %lu", std::string(output::NATSErrorName(static_cast<output::NATSError>(i))).c_str(),
                static_cast<unsigned long>(n.errors[i]));
  }
  std::printf("\nprocess CPU per emitted event (producer, writer, client): %.0f ns\n",
              cpu / static_cast<double>(std::max<uint64_t>(1, stats.Emitted.load())));
  std::error_code ec;
  std::filesystem::remove_all(spool, ec);
  const bool ok = got.size() == stats.Sent.load() && ids.size() == got.size() &&
                  stats.SpoolFiles.load() == 0 && stats.DroppedSpool.load() == 0 &&
                  stats.Sent.load() + stats.DroppedQueue.load() == stats.Emitted.load();
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--fault") == 0) {
    return faultRun(argc >= 3 ? std::atoi(argv[2]) : 60);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
