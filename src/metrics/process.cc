#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace metrics {
namespace {

bool Number(std::string_view s, double* out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = static_cast<double>(v);
  return true;
}

// Entries of a directory but "." and "..", or -1.
double CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  ::closedir(d);
  // The directory's own descriptor, open while it was read, is not one of
  // the process's.
  return n > 0 ? n - 1 : 0;
}

// The "btime" line of /proc/stat: the boot time as Unix seconds.
std::optional<double> BootTime(const std::string& proc) {
  auto text = base::ReadFile(proc + "/stat");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  for (size_t pos = 0; pos < t.size();) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) nl = t.size();
    std::string_view line = t.substr(pos, nl - pos);
    if (line.starts_with("btime ")) {
      double v;
      if (Number(line.substr(6), &v)) return v;
      return std::nullopt;
    }
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Snapshot::Process> ReadProcess(const std::string& proc) {
  auto stat = base::ReadFile(proc + "/self/stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: the fields that follow start after the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (size_t pos = 0; pos < rest.size();) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) pos++;
    size_t end = pos;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') end++;
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  // utime 14, stime 15, starttime 22, vsize 23, rss 24 (proc(5)).
  auto field = [&](size_t n, double* out) { return n - 3 < fields.size() && Number(fields[n - 3], out); };
  double utime, stime, start, vsize, rss;
  if (!field(14, &utime) || !field(15, &stime) || !field(22, &start) || !field(23, &vsize) ||
      !field(24, &rss)) {
    return std::nullopt;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  Snapshot::Process p;
  p.cpuSeconds = (utime + stime) / ticks;
  p.residentBytes = rss * page;
  p.virtualBytes = vsize;
  p.openFds = CountEntries(proc + "/self/fd");
  rlimit lim{};
  p.maxFds = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<double>(lim.rlim_cur) : -1;
  if (auto boot = BootTime(proc)) p.startTimeSeconds = *boot + start / ticks;
  return p;
}

}  // namespace metrics
