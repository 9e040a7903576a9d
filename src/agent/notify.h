// Talking to the service manager: readiness and watchdog notifications, read
// from NOTIFY_SOCKET and WATCHDOG_USEC. They never fail loudly: an agent
// started by hand behaves exactly like one started under a service manager.
//
// Threads: safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace agent {

// Sends `state` as one datagram to the socket named by NOTIFY_SOCKET; a name
// beginning with "@" is an abstract-namespace address. Unset or empty
// variable, connect or send failures: nothing happens and nothing is logged.
void sdNotify(std::string_view state);

// "READY=1": start-up finished.
void notifyReady();

// "WATCHDOG=1": the main loop is alive (and the writer makes progress:
// the caller checks writerProgressing first).
void notifyWatchdog();

// How long one round of the writer thread's work may last before the
// watchdog takes the writer for stuck. A healthy round is one batch (a
// delivery bounded by the sink's timeout, then perhaps its spooling) or one
// replay pass (up to one batch interval plus its last delivery), so the
// longest is about `batchInterval` + `deliveryTimeout`; twice the timeout
// leaves a whole delivery's time for slow spool writes on top. The floor of
// 60 seconds keeps short settings (or standard output, which has no timeout)
// from restarting an agent over a slow disk or a reader that pauses.
std::chrono::seconds writerStuckAfter(std::chrono::seconds deliveryTimeout,
                                      std::chrono::seconds batchInterval);

// Whether a watchdog tick may ping at `now`: the writer took up its current
// round of work (`lastProgress`) no longer than `stuckAfter` ago. A writer
// that waits for work reports the present, so an idle agent keeps pinging.
bool writerProgressing(std::chrono::steady_clock::time_point lastProgress,
                       std::chrono::steady_clock::time_point now, std::chrono::seconds stuckAfter);

// Half of WATCHDOG_USEC, so that a ping always lands well inside the deadline;
// zero (no watchdog) when the variable is unset, empty, not a decimal 64-bit
// integer or not above zero.
std::chrono::nanoseconds watchdogInterval();

}  // namespace agent
