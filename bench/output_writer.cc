// Output pipeline throughput: producers calling Enqueue while the writer
// delivers to a sink that accepts everything, and end-to-end delivery in
// batches of 500 to an HTTP collector on loopback and to standard output.
//
// The producer benchmarks also report `allocs_per_event`: heap allocations
// per enqueued event on every thread, the producers' and the writer's, from
// building the event to its batch, counted by the replacement operator new
// below (this binary only); and `cpu_ns_per_event`, the process's CPU time
// per event, all threads together, until the writer has delivered the last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "event/event.h"
#include "output/http_sink.h"
#include "output/stdout_sink.h"
#include "output/test_server.h"
#include "output/writer.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Counting replacements of the global allocation functions; the aligned forms
// are not used on the writer's path. Out of line, so that no call site sees
// the malloc behind new and the free behind delete together.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

class NullSink final : public output::Sink {
 public:
  base::Status Deliver(std::string_view body) override {
    bytes += body.size();
    return {};
  }
  std::string Describe() const override { return "null"; }
  uint64_t bytes = 0;
};

void FillFlowEvent(event::Event& e, uint16_t port) {
  e.Stamp("host-a.example", "0.5.6", event::Clock::now());
  e.operation = "network-connection";
  e.outcome = "success";
  e.ip_src_address = "192.0.2.10";
  e.ip_src_port = port;
  e.ip_dst_address = "198.51.100.7";
  e.ip_dst_port = 443;
  e.network_protocol = "TCP";
  e.network_direction = "outbound";
}

std::unique_ptr<event::Event> FlowEvent(uint16_t port) {
  auto e = std::make_unique<event::Event>();
  FillFlowEvent(*e, port);
  return e;
}

std::unique_ptr<output::Stats> g_stats;
std::unique_ptr<output::Writer> g_writer;
uint64_t g_allocsAtStart = 0;
int64_t g_cpuAtStart = 0;

// CPU time of the whole process (producers, writer thread and the
// benchmark's own threads), which a busy machine stretches less than the
// wall clock.
int64_t ProcessCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Two producer threads share one writer: thread 0 makes and starts it before
// the timed loop (the threads meet at a barrier there) and, after the loop,
// stops it, so that the count of allocations includes the writer thread's
// work on every event, and reports the counters.
void StartShared(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_stats = std::make_unique<output::Stats>();
  output::Options o;
  o.BatchSize = 500;
  o.QueueSize = 50000;
  auto w = output::Writer::New(std::make_shared<NullSink>(), o, *g_stats, nullptr);
  g_writer = std::move(*w);
  g_writer->Start();
  g_allocsAtStart = g_allocs.load();
  g_cpuAtStart = ProcessCpuNanos();
}

void StopShared(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  g_writer->Stop();
  const double emitted = double(g_stats->Emitted.load());
  state.counters["dropped_queue_share"] = double(g_stats->DroppedQueue.load()) / emitted;
  state.counters["sent_share"] = double(g_stats->Sent.load()) / emitted;
  state.counters["allocs_per_event"] = double(g_allocs.load() - g_allocsAtStart) / emitted;
  state.counters["cpu_ns_per_event"] = double(ProcessCpuNanos() - g_cpuAtStart) / emitted;
  g_writer.reset();
}

// Producer cost: building a small event and handing it over, from N threads,
// while the writer thread encodes and delivers batches of 500.
void BM_Enqueue(benchmark::State& state) {
  StartShared(state);
  uint16_t port = 1;
  for (auto _ : state) {
    auto e = std::make_unique<event::Event>();
    e->operation = "network-connection";
    e->ip_src_port = port++;
    g_writer->Enqueue(std::move(e));
  }
  StopShared(state);
}
BENCHMARK(BM_Enqueue)->Threads(2)->UseRealTime();

// The same with a connection event as the agent builds it: stamped (its
// timestamp text and the common fields), with addresses, ports, protocol and
// direction.
void BM_EnqueueFlowEvent(benchmark::State& state) {
  StartShared(state);
  uint16_t port = 1;
  for (auto _ : state) g_writer->Enqueue(FlowEvent(port++));
  StopShared(state);
}
BENCHMARK(BM_EnqueueFlowEvent)->Threads(2)->UseRealTime();

// The same connection event built into one Event per producer thread,
// cleared and refilled for every event, and handed over by reference.
void BM_EnqueueFlowEventReused(benchmark::State& state) {
  StartShared(state);
  event::Event e;
  uint16_t port = 1;
  for (auto _ : state) {
    e.Clear();
    FillFlowEvent(e, port++);
    g_writer->Enqueue(e);
  }
  StopShared(state);
}
BENCHMARK(BM_EnqueueFlowEventReused)->Threads(2)->UseRealTime();

// Reference for BM_Enqueue: the same event built and destroyed on the same
// thread, without the queue. The difference is the hand-over's own cost.
void BM_MakeEventOnly(benchmark::State& state) {
  uint16_t port = 1;
  for (auto _ : state) {
    auto e = std::make_unique<event::Event>();
    e->operation = "network-connection";
    e->ip_src_port = port++;
    benchmark::DoNotOptimize(e.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeEventOnly)->Threads(2)->UseRealTime();

// End to end: events enqueued, batched by 500, POSTed over one keep-alive
// connection to a collector on loopback; an iteration ends when all of its
// events have been accepted.
void BM_DeliverHTTP(benchmark::State& state) {
  output::testing::TestServer::Options so;
  so.record = false;
  output::testing::TestServer collector(so);
  auto sink = output::NewHTTPSink(collector.url("/ingest"), "token", 15s, {});
  output::Stats stats;
  output::Options o;
  o.BatchSize = 500;
  o.QueueSize = 1000000;
  auto w = output::Writer::New(std::shared_ptr<output::Sink>(std::move(*sink)), o, stats, nullptr);
  (*w)->Start();
  constexpr int kPerIteration = 50000;
  uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; i++) (*w)->Enqueue(FlowEvent(uint16_t(i)));
    target += kPerIteration;
    while (stats.Sent.load() < target) std::this_thread::sleep_for(20us);
  }
  state.SetItemsProcessed(int64_t(target));
  state.counters["dropped"] = double(stats.DroppedQueue.load() + stats.DroppedSpool.load());
  state.counters["requests"] = double(collector.served());
  (*w)->Stop();
}
BENCHMARK(BM_DeliverHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();

// End to end in stdout mode: events enqueued, batched by 500 and printed one
// per line to /dev/null, so the cost is the writer's and the sink's own.
void BM_DeliverStdout(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  output::Stats stats;
  output::Options o;
  o.BatchSize = 500;
  o.QueueSize = 1000000;
  auto w = output::Writer::New(std::make_shared<output::StdoutSink>(fd), o, stats, nullptr);
  (*w)->Start();
  constexpr int kPerIteration = 50000;
  uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; i++) (*w)->Enqueue(FlowEvent(uint16_t(i)));
    target += kPerIteration;
    while (stats.Sent.load() < target) std::this_thread::sleep_for(20us);
  }
  state.SetItemsProcessed(int64_t(target));
  state.counters["dropped"] = double(stats.DroppedQueue.load() + stats.DroppedSpool.load());
  (*w)->Stop();
  ::close(fd);
}
BENCHMARK(BM_DeliverStdout)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
