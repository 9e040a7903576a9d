// The NATS JetStream sink beside the HTTP sink on the same events, and the
// sink's long fault run.
//
// Benchmarks: batches of 500 mixed flow and DNS events, each batch with its
// own id as the agent gives them (new events and ids every batch, so that
// the stream de-duplicates nothing), published into an R3 stream and an R1
// stream on three nats-server processes on loopback, and posted to the
// recording HTTP collector of the output tests. Each reports events per
// second (wall time, servers included), `sink_cpu_ns_per_event` (the
// delivering thread alone) and, for NATS, `process_cpu_ns_per_event`, which
// adds the client library's own threads (the collector of the HTTP case runs
// in this process, so it has no such figure), and `server_cpu_ns_per_event`,
// the three servers' CPU time.
//
// Beside the sink, what the servers leave to any publisher of this client
// library on the same bodies: its plainest asynchronous publisher, waiting at
// each batch as the sink must or only keeping its window full
// (BM_JetStreamCeiling); several of them on their own connections, as
// deliveries in flight at once would be (BM_JetStreamParallel); and core
// publishes with an inbox of their own whose acknowledgements the publishing
// thread reads itself (BM_CoreRequestCeiling).
//
// `bench_output_nats --fault [seconds]` instead runs the writer at 50k
// events/s for a minute (or the given time) into the R3 stream while a
// follower, then the leader, are killed with SIGKILL and started again, then
// the whole cluster is stopped for a third of the run and started again; it
// then checks that the stream holds exactly the events counted as sent, each
// once, with nothing left in the spool, and prints the counts.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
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

// With an id, as the agent gives every batch in mode nats (the HTTP sink
// only adds it as a header).
void fillBatch(output::Batch& b, uint64_t& next) {
  b.Clear();
  b.SetID("web-01-" + std::to_string(::getpid()) + "-" + std::to_string(next));
  for (int i = 0; i < kBatch; i++) b.Add(bench::MixedEvent(next++));
}

// One cluster of three for the whole run, with an R3 stream FW on "fw.>"
// and an R1 stream FW1 on "fw1.>".
struct Cluster {
  std::unique_ptr<NATSCluster> c;
  bool ok = false;
  Cluster() {
    c = std::make_unique<NATSCluster>(3);
    if (!c->start()) return;
    NATSProbe probe(c->urls());
    ok = probe.addStream("FW", {"fw.>"}, 3) && probe.addStream("FW1", {"fw1.>"}, 1);
  }
};

// CPU time of the nats-server processes this one started (the cluster's),
// from /proc.
double serverCPUNanos() {
  static const double tick = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string self = std::to_string(::getpid());
  double total = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    FILE* f = std::fopen((d.path() / "stat").c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // pid (comm) state ppid ... utime(14) stime(15)
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr || std::strstr(buf, "(nats-server)") == nullptr) continue;
    char state;
    long ppid;
    unsigned long long skip, utime, stime;
    if (std::sscanf(close + 2, "%c %ld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                    &state, &ppid, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                    &utime, &stime) != 13) {
      continue;
    }
    if (std::to_string(ppid) != self) continue;
    total += static_cast<double>(utime + stime) * tick;
  }
  return total;
}

Cluster& cluster() {
  static Cluster c;
  return c;
}

// A plain connection of the client library to the cluster's servers, with
// a JetStream context keeping up to `maxPending` acknowledgements
// outstanding (none when 0); what it made goes with it.
struct Conn {
  natsOptions* no = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
    if (no != nullptr) natsOptions_Destroy(no);
  }
  bool Open(const Cluster& c, int64_t maxPending) {
    const std::vector<std::string> urls = c.c->urls();
    std::vector<const char*> u;
    for (const auto& s : urls) u.push_back(s.c_str());
    (void)natsOptions_Create(&no);
    (void)natsOptions_SetServers(no, u.data(), static_cast<int>(u.size()));
    if (natsConnection_Connect(&nc, no) != NATS_OK) return false;
    if (maxPending == 0) return true;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = maxPending;
    return natsConnection_JetStream(&js, nc, &jo) == NATS_OK;
  }
};

output::NATSOptions sinkOptions(const NATSCluster& c) {
  output::NATSOptions o;
  o.Servers = c.urls();
  o.Subject = "fw";
  o.Stream = "FW";
  o.Host = "web-01";
  o.Timeout = 15s;
  return o;
}

void run(benchmark::State& state, output::Sink& sink, bool nats) {
  output::Batch batch;
  // Events, and so batch ids, never repeat within the process: a repeated
  // id would be a duplicate the stream drops at far less cost.
  static uint64_t next = 0;
  double cpu = 0, proc = 0;
  const double s0 = nats ? serverCPUNanos() : 0;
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
  if (nats) {
    state.counters["process_cpu_ns_per_event"] = proc / events;
    // The three servers together; the clock ticks in hundredths of a second.
    state.counters["server_cpu_ns_per_event"] = (serverCPUNanos() - s0) / events;
  }
  state.counters["bytes_per_event"] = static_cast<double>(batch.body().size()) / kBatch;
}

// Argument: the stream's replicas (3: FW, 1: FW1).
void BM_NATS(benchmark::State& state) {
  Cluster& c = cluster();
  if (!c.ok) {
    state.SkipWithError("the nats-server cluster did not start");
    return;
  }
  output::NATSOptions o = sinkOptions(*c.c);
  if (state.range(0) == 1) {
    o.Subject = "fw1";
    o.Stream = "FW1";
  }
  auto sink = output::NewNATSSink(o);
  if (!sink) {
    state.SkipWithError(sink.error().text().c_str());
    return;
  }
  run(state, **sink, true);
}
BENCHMARK(BM_NATS)->ArgName("replicas")->Arg(3)->Arg(1)->UseRealTime()->MinTime(5);

// The ceiling the servers leave: the plainest publisher of the client
// library (js_PublishAsync with the message id as a publish option, no
// subject per event, no counting), on the same bodies into the same
// streams. Arguments: replicas, and whether it waits for every
// acknowledgement at the end of each batch of 500 as the sink must (1) or
// only keeps the window of 8192 full (0).
void BM_JetStreamCeiling(benchmark::State& state) {
  Cluster& c = cluster();
  if (!c.ok) {
    state.SkipWithError("the nats-server cluster did not start");
    return;
  }
  const bool r1 = state.range(0) == 1;
  const bool perBatch = state.range(1) == 1;
  Conn conn;
  if (!conn.Open(c, 8192)) {
    state.SkipWithError("connect");
    return;
  }
  jsCtx* js = conn.js;
  const std::string subject = r1 ? "fw1.web-01.x" : "fw.web-01.x";
  output::Batch batch;
  static uint64_t next = 0, id = 0;
  double proc = 0;
  const double s0 = serverCPUNanos();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  const std::string base = "ceiling-" + std::to_string(::getpid()) + "-";
  std::string msgID;
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 15000;
  for (auto _ : state) {
    state.PauseTiming();
    fillBatch(batch, next);
    state.ResumeTiming();
    const double p0 = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
    for (size_t i = 0; i < batch.size(); i++) {
      const std::string_view e = batch.element(i);
      msgID.assign(base).append(std::to_string(id++));
      po.MsgId = msgID.c_str();
      if (js_PublishAsync(js, subject.c_str(), e.data(), static_cast<int>(e.size()), &po) !=
          NATS_OK) {
        state.SkipWithError("publish");
        break;
      }
    }
    if (perBatch && js_PublishAsyncComplete(js, &wait) != NATS_OK) state.SkipWithError("wait");
    proc += bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - p0;
  }
  (void)js_PublishAsyncComplete(js, &wait);
  const double events = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["process_cpu_ns_per_event"] = proc / events;
  state.counters["server_cpu_ns_per_event"] = (serverCPUNanos() - s0) / events;
}
// The same with core publishes: every message with its id header and a
// reply subject under one wildcard inbox of the publisher's, whose
// acknowledgements the publishing thread reads itself from a synchronous
// subscription (no callback thread, no pending map). Arguments: replicas.
void BM_CoreRequestCeiling(benchmark::State& state) {
  Cluster& c = cluster();
  if (!c.ok) {
    state.SkipWithError("the nats-server cluster did not start");
    return;
  }
  const bool r1 = state.range(0) == 1;
  Conn conn;
  if (!conn.Open(c, 0)) {
    state.SkipWithError("connect");
    return;
  }
  natsConnection* nc = conn.nc;
  const std::string inbox = "_INBOX.fwbench" + std::to_string(::getpid());
  natsSubscription* sub = nullptr;
  (void)natsConnection_SubscribeSync(&sub, nc, (inbox + ".*").c_str());
  (void)natsSubscription_SetPendingLimits(sub, -1, -1);
  const std::string subject = r1 ? "fw1.web-01.x" : "fw.web-01.x";
  output::Batch batch;
  static uint64_t next = 0, id = 0;
  double proc = 0;
  const double s0 = serverCPUNanos();
  const std::string base = "core-" + std::to_string(::getpid()) + "-";
  std::string msgID, reply;
  int64_t outstanding = 0;
  uint64_t refused = 0;
  auto readAck = [&](int64_t timeoutMs) {
    natsMsg* ack = nullptr;
    if (natsSubscription_NextMsg(&ack, sub, timeoutMs) != NATS_OK) return false;
    const char* d = natsMsg_GetData(ack);
    if (d == nullptr || std::strstr(d, "\"error\"") != nullptr) refused++;
    natsMsg_Destroy(ack);
    outstanding--;
    return true;
  };
  for (auto _ : state) {
    state.PauseTiming();
    fillBatch(batch, next);
    state.ResumeTiming();
    const double p0 = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
    for (size_t i = 0; i < batch.size(); i++) {
      const std::string_view e = batch.element(i);
      msgID.assign(base).append(std::to_string(id));
      reply.assign(inbox).append(".").append(std::to_string(id++));
      natsMsg* m = nullptr;
      (void)natsMsg_Create(&m, subject.c_str(), reply.c_str(), e.data(),
                           static_cast<int>(e.size()));
      (void)natsMsgHeader_Set(m, "Nats-Msg-Id", msgID.c_str());
      (void)natsConnection_PublishMsg(nc, m);
      natsMsg_Destroy(m);
      outstanding++;
      while (outstanding >= 8192) {
        if (!readAck(15000)) break;
      }
    }
    while (outstanding > 0 && readAck(15000)) {
    }
    if (outstanding > 0) state.SkipWithError("no acknowledgement");
    proc += bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - p0;
  }
  const double events = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["process_cpu_ns_per_event"] = proc / events;
  state.counters["server_cpu_ns_per_event"] = (serverCPUNanos() - s0) / events;
  state.counters["refused"] = static_cast<double>(refused);
  natsSubscription_Destroy(sub);
}
// Several publishers side by side, each on its own connection and waiting
// for its own batch's acknowledgements: what deliveries in flight at once
// would leave. Arguments: replicas, connections.
void BM_JetStreamParallel(benchmark::State& state) {
  Cluster& c = cluster();
  if (!c.ok) {
    state.SkipWithError("the nats-server cluster did not start");
    return;
  }
  const bool r1 = state.range(0) == 1;
  const int conns = static_cast<int>(state.range(1));
  std::vector<Conn> pubs(conns);
  for (auto& p : pubs) (void)p.Open(c, 8192);
  const std::string subject = r1 ? "fw1.web-01.x" : "fw.web-01.x";
  static std::atomic<uint64_t> ids{0};
  const std::string base = "par-" + std::to_string(::getpid()) + "-";
  std::vector<output::Batch> batches(conns);
  static uint64_t next = 0;
  double proc = 0;
  const double s0 = serverCPUNanos();
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& b : batches) fillBatch(b, next);
    state.ResumeTiming();
    const double p0 = bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<std::thread> ts;
    for (int k = 0; k < conns; k++) {
      ts.emplace_back([&, k] {
        jsPubOptions po;
        jsPubOptions_Init(&po);
        std::string msgID;
        const output::Batch& b = batches[k];
        for (size_t i = 0; i < b.size(); i++) {
          msgID.assign(base).append(std::to_string(ids.fetch_add(1)));
          po.MsgId = msgID.c_str();
          const std::string_view e = b.element(i);
          (void)js_PublishAsync(pubs[k].js, subject.c_str(), e.data(), static_cast<int>(e.size()),
                                &po);
        }
        jsPubOptions w;
        jsPubOptions_Init(&w);
        w.MaxWait = 15000;
        (void)js_PublishAsyncComplete(pubs[k].js, &w);
      });
    }
    for (auto& t : ts) t.join();
    proc += bench::CPUNanos(CLOCK_PROCESS_CPUTIME_ID) - p0;
  }
  const double events = static_cast<double>(state.iterations() * kBatch * conns);
  state.SetItemsProcessed(state.iterations() * kBatch * conns);
  state.counters["process_cpu_ns_per_event"] = proc / events;
  state.counters["server_cpu_ns_per_event"] = (serverCPUNanos() - s0) / events;
}
BENCHMARK(BM_JetStreamParallel)
    ->ArgNames({"replicas", "connections"})
    ->Args({3, 1})
    ->Args({3, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->UseRealTime()
    ->MinTime(5);

BENCHMARK(BM_CoreRequestCeiling)->ArgName("replicas")->Arg(3)->Arg(1)->UseRealTime()->MinTime(5);

BENCHMARK(BM_JetStreamCeiling)
    ->ArgNames({"replicas", "per_batch"})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseRealTime()
    ->MinTime(5);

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
  output::NATSOptions no = sinkOptions(c);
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
