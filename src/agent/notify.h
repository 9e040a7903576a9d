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

// "WATCHDOG=1": the main loop is alive.
void notifyWatchdog();

// Half of WATCHDOG_USEC, so that a ping always lands well inside the deadline;
// zero (no watchdog) when the variable is unset, empty, not a decimal 64-bit
// integer or not above zero.
std::chrono::nanoseconds watchdogInterval();

}  // namespace agent
