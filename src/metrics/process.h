// The calling process's own figures for the standard process_* families:
// CPU time, memory, descriptors and start time, read from /proc.
//
// Threads: any; reads files only.
#pragma once

#include <optional>
#include <string>

#include "metrics/snapshot.h"

namespace metrics {

// Reads /proc/self/stat, /proc/self/fd, the descriptor limit and the boot
// time from /proc/stat; none when /proc/self/stat cannot be read or parsed.
// `proc` is the mount to read ("/proc"; another root for tests).
std::optional<Snapshot::Process> ReadProcess(const std::string& proc = "/proc");

}  // namespace metrics
