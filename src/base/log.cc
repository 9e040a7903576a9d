#include "base/log.h"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

#include "base/io.h"

namespace base {
namespace {
std::atomic<int> g_log_fd{2};

bool parseDecimal(std::string_view s, unsigned long long* out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

void SetLogFd(int fd) { g_log_fd.store(fd); }

bool IsJournalStream(int fd) {
  // Checked on every line rather than once: the log fd can be redirected,
  // and a child or a shell redirect can inherit the variable with a stream
  // that is no longer the journal. One fstat per log line costs nothing here.
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view v(env);
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (!parseDecimal(v.substr(0, colon), &dev) || !parseDecimal(v.substr(colon + 1), &ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void Log(LogLevel level, std::string_view msg) {
  const int fd = g_log_fd.load();
  std::string line;
  line.reserve(kProgramName.size() + 6 + msg.size());
  if (IsJournalStream(fd)) {
    line.push_back('<');
    line.push_back(static_cast<char>('0' + static_cast<int>(level)));
    line.push_back('>');
  }
  line.append(kProgramName);
  line.append(": ");
  line.append(msg);
  line.push_back('\n');
  // Nowhere is left to report a failing stderr, so its error is dropped.
  (void)WriteAll(fd, line);
}

}  // namespace base
