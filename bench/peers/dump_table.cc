// The agent's periodic connection-table read, alone, on the table of the
// network namespace it runs in: the same socket, decoder, orientation,
// filters and update table as the agent, timed per read. run.sh runs it
// beside `conntrack -L -o extended` on the same table.
//
//   bench_peers_dump ROUNDS
//
// Prints one JSON object: the entries listed, and per read its wall time and
// the thread's CPU time (user and system: the kernel builds the answer in
// the reader's receive calls), and the process's peak RSS.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "agent/config_store.h"
#include "agent/event_queue.h"
#include "agent/flow_handler.h"
#include "agent/update_table.h"
#include "agent/updates.h"
#include "agg/aggregator.h"
#include "config/config.h"
#include "flows/conntrack.h"
#include "flows/dump.h"

namespace {

class Discard final : public agent::EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event>) override {}
  void EnqueueAlways(std::unique_ptr<event::Event>) override {}
};

double ThreadCPUms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long PeakRSSkB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto cfg = config::LoadBytes(
      "output:\n  mode: stdout\ncapture:\n  flows:\n"
      "    update_seconds: 10\n    update_max_entries: 10000000\n");
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().text().c_str());
    return 1;
  }
  auto w = flows::Watcher::Open(0);
  auto d = agent::ConnectionUpdates::OpenDumper();
  if (!w || !d) {
    std::fprintf(stderr, "open: %s\n", (!w ? w.error() : d.error()).text().c_str());
    return 1;
  }
  agent::ConfigStore store(std::make_shared<const config::Config>(*cfg), "");
  agg::Aggregator aggr(cfg->Aggregate.MaxKeys, std::chrono::seconds(30));
  Discard out;
  agent::FlowHandler handler(store, out, aggr, "bench", true);
  agent::UpdateTable table(static_cast<size_t>(cfg->Capture.Flows.UpdateMaxEntries));
  handler.setUpdates(&table);
  // A period far beyond the run: only the reads below happen.
  agent::ConnectionUpdates updates(std::move(*d), **w, handler, table, std::chrono::hours(24));
  std::string reads;
  for (int i = 0; i < rounds; i++) {
    const uint64_t before = table.counts().entries;
    const double c0 = ThreadCPUms();
    const auto t0 = std::chrono::steady_clock::now();
    if (!updates.dumpOnce()) {
      std::fprintf(stderr, "dump failed\n");
      return 1;
    }
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ThreadCPUms() - c0;
    const uint64_t n = table.counts().entries - before;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "%s{\"entries\":%llu,\"wall_ms\":%.1f,\"cpu_ms\":%.1f,\"cpu_us_per_entry\":%.3f}",
                  i ? "," : "", static_cast<unsigned long long>(n), wall, cpu,
                  n ? cpu * 1e3 / static_cast<double>(n) : 0.0);
    reads += buf;
  }
  std::printf("{\"tracked\":%llu,\"reads\":[%s],\"rss_peak_kb\":%ld}\n",
              static_cast<unsigned long long>(table.counts().size), reads.c_str(), PeakRSSkB());
  return 0;
}
