#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace base {
namespace {
std::atomic<int> g_log_fd{2};
}

void SetLogFd(int fd) { g_log_fd.store(fd); }

void Log(std::string_view msg) {
  std::string line;
  line.reserve(kProgramName.size() + 3 + msg.size());
  line.append(kProgramName);
  line.append(": ");
  line.append(msg);
  line.push_back('\n');
  const int fd = g_log_fd.load();
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace base
