// The one clock rule of the agent's DNS enrichment units (names on flows,
// lookup health, the TCP/53 streams): which clock each of their tables reads.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>

#include "base/coarse_clock.h"
#include "capture/decode.h"
#include "enrich/addr_key.h"
#include "event/event.h"

namespace agent {

// Tables whose times are expiries of seconds and holds of a quarter second
// (the name table, the hold of new connections, the TCP streams) read the
// coarse monotonic clock: a step of the system clock cannot shorten a hold
// or age a name, and a capture thread naming a response pays no fenced
// counter read.
inline enrich::Time TableNow() { return base::CoarseNow(); }

// The pending-query table compares the kernel's receive times, which are on
// the system clock, with the time of its timeout tick: both come from the
// system clock.
inline enrich::Time WallNow() { return event::Clock::now().time_since_epoch(); }

// A message's time for the pending-query table: when the kernel received it,
// or now when the capture could not tell.
inline enrich::Time MessageTime(const capture::Observation& o) {
  return o.Time.count() != 0 ? o.Time : WallNow();
}

}  // namespace agent
