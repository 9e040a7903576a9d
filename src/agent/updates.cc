#include "agent/updates.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "agent/caps.h"
#include "agent/flow_handler.h"
#include "base/log.h"
#include "base/thread.h"
#include "flows/conntrack.h"
#include "flows/dump.h"
#include "metrics/snapshot.h"

namespace agent {

base::Result<std::unique_ptr<flows::Dumper>> ConnectionUpdates::OpenDumper() {
  return flows::Dumper::Open();
}

ConnectionUpdates::ConnectionUpdates(std::unique_ptr<flows::Dumper> dumper, const flows::Watcher& w,
                                     FlowHandler& h, UpdateTable& table,
                                     std::chrono::seconds period)
    : dumper_(std::move(dumper)), w_(w), h_(h), table_(table), period_(period) {
  thread_ = base::StartWorker([this] {
    // Every other thread gives up all capabilities; this one keeps the one
    // a conntrack dump request is checked for, since the kernel checks the
    // sender at each request, not the socket's opener alone.
    if (auto st = KeepOnlyNetAdmin(); !st) {
      base::LogWarning(fmt::format("connection updates: {}", st.error().text()));
    }
    loop();
  });
}

ConnectionUpdates::~ConnectionUpdates() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectionUpdates::loop() {
  std::unique_lock<std::mutex> l(mu_);
  // The first read comes half a period in, so that with a window as long as
  // the period (windows start with the agent) every read falls mid-window
  // and each window gets one, instead of racing the window's end. Reads keep
  // to that grid however long each takes; one that overruns a whole period
  // skips the reads it overran.
  auto next = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_) / 2;
  while (!stop_) {
    if (cv_.wait_until(l, next, [this] { return stop_; })) break;
    l.unlock();
    (void)dumpOnce();
    l.lock();
    const auto now = std::chrono::steady_clock::now();
    do {
      next += period_;
    } while (next <= now);
  }
}

bool ConnectionUpdates::dumpOnce() {
  table_.beginDump();
  uint64_t listed = 0;
  base::Result<flows::DumpCounts> r = dumper_->Dump([&](const flows::CtFlow& c) {
    listed++;
    std::optional<flows::Flow> f = w_.orient(c, flows::FlowUpdate);
    if (f) h_.onDumped(*f);
  });
  table_.endDump(r.has_value(), listed);
  if (!r) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    if (!failing_) {
      failing_ = true;
      base::LogWarning(fmt::format("connection updates: {}", r.error().text()));
    }
    return false;
  }
  failing_ = false;
  return true;
}

void ConnectionUpdates::appendExtras(std::vector<metrics::Extra>& out) const {
  const UpdateTable::Counts c = counts();
  const struct {
    const char* name;
    const char* help;
    metrics::Extra::Type type;
    uint64_t value;
  } series[] = {
      {"update_dumps", "Complete reads of the kernel's connection table.",
       metrics::Extra::Type::kCounter, c.dumps},
      {"update_entries", "Connections listed by the table reads.", metrics::Extra::Type::kCounter,
       c.entries},
      {"updates_emitted", "Interim records of live connections' bytes.",
       metrics::Extra::Type::kCounter, c.interim},
      {"update_refused", "Connections not tracked for updates: the table was full.",
       metrics::Extra::Type::kCounter, c.refused},
      {"update_expired", "Tracked connections dropped after two reads no longer listed them.",
       metrics::Extra::Type::kCounter, c.expired},
      {"update_failures", "Table reads that failed or broke off.", metrics::Extra::Type::kCounter,
       failures()},
      {"update_table_entries", "Connections tracked for updates now.", metrics::Extra::Type::kGauge,
       c.size},
  };
  for (const auto& s : series) metrics::AddExtra(out, s.name, s.help, s.type, s.value);
}

}  // namespace agent
