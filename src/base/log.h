// The process log: standard error, one write per line, "tnw-ferrowatch: " +
// message + newline, no timestamps. Every line has a level, which shows only
// when standard error is the systemd journal: the line then starts with its
// syslog priority ("<3>", "<4>", "<6>") so the journal files it accordingly;
// the text after the prefix is the same either way.
//
// Only the agent core logs; other subsystems return errors or count. Safe
// from any thread (one write(2) per line keeps lines whole).
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kProgramName = "tnw-ferrowatch";

// Syslog priorities of log lines. Warnings also say "WARNING" in their text;
// the level only adds what the journal needs to sort and colour them.
enum class LogLevel : int {
  kError = 3,    // fatal start-up errors and failures the agent cannot mend
  kWarning = 4,  // degraded operation: data lost, reload refused, no TLS check
  kInfo = 6,     // ordinary progress
};

// Writes "tnw-ferrowatch: <msg>\n" to fd 2 (or the fd set by SetLogFd), with
// the priority prefix of `level` in front when that fd is the journal.
void Log(LogLevel level, std::string_view msg);

// An info line.
inline void Log(std::string_view msg) { Log(LogLevel::kInfo, msg); }
inline void LogWarning(std::string_view msg) { Log(LogLevel::kWarning, msg); }
inline void LogError(std::string_view msg) { Log(LogLevel::kError, msg); }

// Redirects the log (tests). Not thread-safe against concurrent Log calls.
void SetLogFd(int fd);

// True when `fd` is the stream that systemd names in JOURNAL_STREAM
// ("<device>:<inode>" in decimal, compared with fstat of the fd), as the
// service manager documents for telling the journal from a redirected stream.
bool IsJournalStream(int fd);

}  // namespace base
