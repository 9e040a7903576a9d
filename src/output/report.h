// How the output pipeline reports to the agent: the counters it shares with
// the agent's heartbeat, and the callback told of every failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace output {

// Why a delivery attempt failed, as far as the sink can tell.
enum class FailureCause { kNetwork, kTimeout, kHTTP4xx, kHTTP5xx, kOther };
inline constexpr size_t kFailureCauses = 5;
// The cause's label on the metrics page.
constexpr std::string_view FailureCauseName(FailureCause c) {
  switch (c) {
    case FailureCause::kNetwork: return "network";
    case FailureCause::kTimeout: return "timeout";
    case FailureCause::kHTTP4xx: return "http_4xx";
    case FailureCause::kHTTP5xx: return "http_5xx";
    case FailureCause::kOther: break;
  }
  return "other";
}

// The pipeline's counters. All only grow, except Spooled, which is the number
// of events this process wrote to the spool that are still waiting there.
// Quarantined counts the events of spool files that the destination refused
// for good and that were moved aside (spool.h). Written by the producers and
// the writer thread, read by the agent with plain atomic loads.
struct Stats {
  std::atomic<uint64_t> Emitted{0};
  std::atomic<uint64_t> Sent{0};
  std::atomic<uint64_t> Spooled{0};
  std::atomic<uint64_t> DroppedQueue{0};
  std::atomic<uint64_t> DroppedRate{0};
  std::atomic<uint64_t> DroppedSpool{0};
  // Events a sink accepted but could not carry (too long for a datagram).
  std::atomic<uint64_t> DroppedTooLong{0};
  std::atomic<uint64_t> DeliveryErrors{0};
  std::atomic<uint64_t> Quarantined{0};

  // What the metrics endpoint shows beside the counters. Failed delivery
  // attempts (fresh batches and replays) by FailureCause, only growing.
  std::atomic<uint64_t> DeliveryFailures[kFailureCauses] = {};
  // Refusals that asked for a pause (Retry-After) which the writer kept.
  std::atomic<uint64_t> RetryAfterPauses{0};
  // Attempts made again after a transient refusal, with several deliveries
  // in flight (writer.h: MaxInFlight).
  std::atomic<uint64_t> DeliveryRetries{0};
  // Gauges: events waiting in the queue; spool files, their bytes on disk
  // and the unix nanoseconds in the oldest one's name (0 when empty), as the
  // writer thread last saw them.
  std::atomic<uint64_t> QueueDepth{0};
  std::atomic<uint64_t> SpoolFiles{0};
  std::atomic<uint64_t> SpoolBytes{0};
  std::atomic<int64_t> SpoolOldestUnixNanos{0};
  // Unix nanoseconds of the last batch the destination accepted; 0 until one.
  std::atomic<int64_t> LastDeliveryUnixNanos{0};
};

// Told of every failure the writer meets, on the writer thread.
using ErrorFunc = std::function<void(const base::Error&)>;

}  // namespace output
