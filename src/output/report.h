// How the output pipeline reports to the agent: the counters it shares with
// the agent's heartbeat, and the callback told of every failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/result.h"

namespace output {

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
  std::atomic<uint64_t> DeliveryErrors{0};
  std::atomic<uint64_t> Quarantined{0};
};

// Told of every failure the writer meets, on the writer thread.
using ErrorFunc = std::function<void(const base::Error&)>;

}  // namespace output
