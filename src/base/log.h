// The process log: standard error, one write per line, "tnw-ferrowatch: " +
// message + newline, no levels and no timestamps.
//
// Only the agent core logs; other subsystems return errors or count. Safe
// from any thread (one write(2) per line keeps lines whole).
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kProgramName = "tnw-ferrowatch";

// Writes "tnw-ferrowatch: <msg>\n" to fd 2 (or the fd set by SetLogFd).
void Log(std::string_view msg);

// Redirects the log (tests). Not thread-safe against concurrent Log calls.
void SetLogFd(int fd);

}  // namespace base
