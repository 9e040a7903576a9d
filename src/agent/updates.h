// Periodic connection updates: a thread of their own that reads the kernel's
// whole connection table every period on its own ctnetlink socket and hands
// each live connection to the flow handler, which reports the bytes that
// flowed since the last report.
//
// Threads: the constructor starts the dump thread (with the stop and reload
// signals blocked; it then keeps CAP_NET_ADMIN alone, which its requests
// need); the destructor stops and joins it. counts() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/update_table.h"
#include "base/result.h"

namespace flows {
class Dumper;
class Watcher;
}  // namespace flows
namespace metrics {
struct Extra;
}

namespace agent {

class FlowHandler;

class ConnectionUpdates {
 public:
  // Opens the dump socket in the calling thread's network namespace.
  // Errors: flows::Dumper::Open's.
  [[nodiscard]] static base::Result<std::unique_ptr<flows::Dumper>> OpenDumper();

  // Dumps every `period` through `dumper`, orienting entries with `w` and
  // handing them to `h` (whose update table is `table`); everything must
  // outlive this object. The first dump comes half a period after the
  // start, then one every period.
  ConnectionUpdates(std::unique_ptr<flows::Dumper> dumper, const flows::Watcher& w, FlowHandler& h,
                    UpdateTable& table, std::chrono::seconds period);
  ~ConnectionUpdates();
  ConnectionUpdates(const ConnectionUpdates&) = delete;
  ConnectionUpdates& operator=(const ConnectionUpdates&) = delete;

  // One dump now, on the calling thread (tests; the thread does the same).
  // False when it failed or was incomplete.
  bool dumpOnce();

  // Dumps that failed (a refused request, an answer that broke off).
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

  // The heartbeat's and metrics page's counters of the table.
  UpdateTable::Counts counts() const { return table_.counts(); }
  // update_dumps, update_entries, updates_emitted, update_refused,
  // update_expired and update_failures as metrics series (counters), plus
  // the table's size (update_table_entries, a gauge).
  void appendExtras(std::vector<metrics::Extra>& out) const;

 private:
  void loop();

  std::unique_ptr<flows::Dumper> dumper_;
  const flows::Watcher& w_;
  FlowHandler& h_;
  UpdateTable& table_;
  const std::chrono::seconds period_;
  std::atomic<uint64_t> failures_{0};
  bool failing_ = false;  // the last dump failed (logged once per spell)

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last: it ends before the state above is destroyed.
  std::jthread thread_;
};

}  // namespace agent
