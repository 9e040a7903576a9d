// The agent's state as the metrics endpoint shows it: one plain value, read
// at one moment and rendered on the server's thread.
//
// Every field is a copy; nothing here points back into the agent, so a
// Snapshot can be built on one thread and rendered on another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

// A series that a later feature adds without touching the renderer. Series
// with the same name form one family (help, type and unit of the first one
// count) and must differ in their labels.
struct Extra {
  enum class Type { kCounter, kGauge };
  // Without the "ferrowatch_" prefix and, for a counter, without "_total":
  // [a-zA-Z_][a-zA-Z0-9_]*. A series with an invalid name or label name, a
  // name taken by a built-in family, or a negative or NaN counter value is
  // left out rather than breaking the whole page.
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  // Optional OpenMetrics unit ("seconds", "bytes"); the name must then end
  // in "_<unit>".
  std::string unit;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// Appends one series to `out`: what every part that adds its own calls.
inline void AddExtra(std::vector<Extra>& out, std::string name, std::string help, Extra::Type type,
                     uint64_t value, std::vector<std::pair<std::string, std::string>> labels = {},
                     std::string unit = {}) {
  Extra e;
  e.name = std::move(name);
  e.help = std::move(help);
  e.type = type;
  e.unit = std::move(unit);
  e.labels = std::move(labels);
  e.value = static_cast<double>(value);
  out.push_back(std::move(e));
}

struct Snapshot {
  // Build information: the program version.
  std::string version;
  // Seconds since the agent started (monotonic clock).
  double uptimeSeconds = 0;

  // The heartbeat's counters, totals since start.
  uint64_t flowsEmitted = 0;
  uint64_t dnsEmitted = 0;
  uint64_t droppedPackets = 0;  // kernel drops over all capture sockets
  uint64_t netlinkEnobufs = 0;  // ENOBUFS on the conntrack event socket
  uint64_t sent = 0;
  uint64_t spooled = 0;  // a level: this process's events waiting in the spool now
  uint64_t droppedOutput = 0;
  uint64_t aggOverflows = 0;
  // NEW and DESTROY events from the conntrack watcher; absent without one
  // (flow watching off), as in the heartbeat.
  struct Conntrack {
    uint64_t ctNew = 0;
    uint64_t ctDestroy = 0;
  };
  std::optional<Conntrack> conntrack;

  // What the heartbeat does not show.
  uint64_t queueDepth = 0;  // events waiting for the writer
  uint64_t spoolFiles = 0;
  uint64_t spoolBytes = 0;
  double spoolOldestAgeSeconds = 0;  // 0 when the spool is empty
  // Unix time of the last batch the collector accepted; absent until one is.
  std::optional<double> lastDeliverySeconds;
  // Failed delivery attempts by cause ("network", "timeout", "http_4xx",
  // "http_5xx", ...).
  std::map<std::string, uint64_t> deliveryFailures;
  // Kernel drops by capture interface name.
  std::map<std::string, uint64_t> kernelDrops;
  // Records that could not be decoded, by source ("dns", "conntrack", ...).
  std::map<std::string, uint64_t> parseErrors;
  // Rows held by the aggregator in the current window.
  uint64_t aggFlowRows = 0;
  uint64_t aggDNSRows = 0;

  // True when batches go to standard output (stdout mode or a dry run), so
  // that the help texts do not speak of a collector.
  bool stdoutSink = false;

  // The configuration in use: the hash of its file, and the last reload
  // (absent until the first one): Unix time and whether it was applied.
  std::string configHash;
  struct Reload {
    double unixSeconds = 0;
    bool ok = false;
  };
  std::optional<Reload> lastReload;

  // The process as the standard process_* families show it; absent when
  // /proc could not be read.
  struct Process {
    double cpuSeconds = 0;        // user and system time
    double residentBytes = 0;
    double virtualBytes = 0;
    double openFds = 0;
    double maxFds = 0;            // the soft descriptor limit
    double startTimeSeconds = 0;  // Unix time the process started
  };
  std::optional<Process> process;

  std::vector<Extra> extras;
};

}  // namespace metrics
