// What -check-config finds out about a valid configuration beyond its rules,
// without opening any of the agent's sockets: the checks that would
// otherwise fail only at start, or let the agent run without ever delivering.
//
// Threads: any; reads files and asks the kernel, changes nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "config/config.h"

namespace agent {

// The first failure, in this order, with the message the start-up step would
// give (or the rule's, for a check that start-up cannot make in time):
// the sink (an output mode this build lacks, an unreadable CA file or one
// without a certificate; for mode nats, which would connect, only the files
// it reads; skipped for a dry run, which prints instead), the
// DNS capture's interfaces when capture is on (a named interface that does
// not exist or carries no Ethernet frames, an "auto" that finds none), and a
// metrics port that cannot be bound without privileges.
[[nodiscard]] base::Status Preflight(const config::Config& cfg, bool dryRun);

// The lowest port a process without privileges may bind in this network
// namespace (net.ipv4.ip_unprivileged_port_start); none when unreadable.
std::optional<uint32_t> UnprivilegedPortStart();

}  // namespace agent
