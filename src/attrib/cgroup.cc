#include "attrib/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/cursor.h"
#include "base/fd.h"
#include "base/io.h"

namespace attrib {
namespace {

// Where a directory entry's name starts (after the u64 inode, the s64 offset,
// the u16 record length and the u8 type).
constexpr size_t kDirentNameOff = 19;

bool isLowerHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The container id in a runtime's scope name, or empty.
std::string_view containerID(std::string_view c) {
  static constexpr std::string_view kPrefixes[] = {"docker-", "cri-containerd-", "libpod-"};
  constexpr std::string_view kScope = ".scope";
  if (!endsWith(c, kScope)) return {};
  for (std::string_view p : kPrefixes) {
    if (c.size() > p.size() + kScope.size() && c.substr(0, p.size()) == p) {
      std::string_view id = c.substr(p.size(), c.size() - p.size() - kScope.size());
      // "libpod-conmon-<id>.scope" is the monitor beside a container, not it.
      if (isLowerHex(id)) return id;
    }
  }
  return {};
}

bool isProcessUnit(std::string_view c) {
  static constexpr std::string_view kSuffixes[] = {".service", ".scope", ".socket", ".mount",
                                                   ".swap"};
  for (std::string_view s : kSuffixes) {
    if (endsWith(c, s)) return true;
  }
  return false;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

void forEachDirEntry(std::span<const uint8_t> buf, const std::function<bool(const DirEntry&)>& fn) {
  base::Cursor c(buf);
  while (c.Remaining() > kDirentNameOff) {
    // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name
    const size_t left = c.Remaining();
    base::Cursor rec = c;
    DirEntry d;
    d.ino = rec.HostU64();
    rec.Skip(8);  // offset of the next entry
    const uint16_t reclen = rec.HostU16();
    d.type = rec.U8();
    if (reclen <= kDirentNameOff || reclen > left) return;
    c.Skip(reclen);
    const base::Cursor nameField = rec.Sub(reclen - kDirentNameOff);
    const char* name = reinterpret_cast<const char*>(nameField.Rest().data());
    d.name = std::string_view(name, strnlen(name, nameField.Remaining()));
    if (!fn(d)) return;
  }
}

std::string unitFromPath(std::string_view path) {
  const std::vector<std::string_view> comps = components(path);
  for (auto it = comps.rbegin(); it != comps.rend(); ++it) {
    std::string_view id = containerID(*it);
    if (!id.empty()) return "container:" + std::string(id);
  }
  for (auto it = comps.rbegin(); it != comps.rend(); ++it) {
    if (isProcessUnit(*it)) return std::string(*it);
  }
  return {};
}

std::optional<std::string> cgroup2MountFromMountinfo(std::string_view mountinfo) {
  std::optional<std::string> first, unified;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mountpoint options [optional...] - fstype source super"
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") dash++;
    if (dash < 5 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
    std::string mp = unescape(f[4]);
    if (mp == "/sys/fs/cgroup") return mp;
    if (mp == "/sys/fs/cgroup/unified") unified = mp;
    if (!first) first = mp;
  }
  return unified ? unified : first;
}

base::Result<std::string> findCgroup2Mount() {
  auto text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return base::Fail(base::ErrnoError("read /proc/self/mountinfo", text.error().code));
  auto mp = cgroup2MountFromMountinfo(*text);
  if (!mp) return base::Fail("no cgroup2 mount");
  return *mp;
}

CgroupResolver::CgroupResolver(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Now) opts_.Now = [] { return std::chrono::steady_clock::now(); };
}

const CgroupResolver::Entry* CgroupResolver::find(uint64_t id) const {
  if (auto it = cache_.find(id); it != cache_.end()) return &it->second;
  if (auto it = fresh_.find(id); it != fresh_.end()) return &it->second;
  return nullptr;
}

const CgroupResolver::Entry* CgroupResolver::Resolve(uint64_t id) {
  if (const Entry* e = find(id)) return e;
  const auto now = opts_.Now();
  auto [u, added] = unknown_.try_emplace(id, Unknown{now, false});
  if (!added && u->second.confirmed) {
    if (now - u->second.since < opts_.UnknownFor) return nullptr;
    u->second = Unknown{now, false};
  }
  size_t budget = opts_.MaxDirsPerCall;
  for (;;) {
    if (todo_.empty()) {
      if (walked_ && now - lastWalk_ < opts_.MinWalkInterval) return nullptr;
      if (!startWalk(now)) return nullptr;
    }
    for (; budget > 0 && !todo_.empty(); budget--) {
      step();
      if (auto it = fresh_.find(id); it != fresh_.end()) {
        unknown_.erase(id);
        return &it->second;
      }
    }
    if (!todo_.empty()) return nullptr;  // out of budget: the next miss goes on
    // The walk is over: it is now the whole truth.
    walks_++;
    cache_ = std::move(fresh_);
    fresh_.clear();
    auto it = unknown_.find(id);
    if (it == unknown_.end()) return find(id);
    // Only a walk that began after the id was first asked for could have
    // seen it; an older one goes on to a new walk.
    if (lastWalk_ >= it->second.since) {
      it->second = Unknown{now, true};
      return nullptr;
    }
    if (budget == 0) return nullptr;
  }
}

bool CgroupResolver::startWalk(std::chrono::steady_clock::time_point now) {
  lastWalk_ = now;
  walked_ = true;
  fresh_.clear();
  if (unknown_.size() > opts_.MaxEntries) unknown_.clear();
  struct stat st{};
  if (stat(opts_.Root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    cache_.clear();
    return false;
  }
  fresh_.emplace(static_cast<uint64_t>(st.st_ino), Entry{"/", unitFromPath("/")});
  todo_.push_back({"", 0});
  return true;
}

void CgroupResolver::step() {
  // Plain names, not a structured binding: the record callback captures them.
  const std::string path = std::move(todo_.back().first);
  const size_t depth = todo_.back().second;
  todo_.pop_back();
  const std::string full = opts_.Root + path;
  base::UniqueFd fd(open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;  // removed meanwhile, or unreadable: skip
  // getdents64 hands the inode numbers (the cgroup ids) without a stat per
  // entry.
  bool outOfRoom = false;
  const auto record = [&](const DirEntry& d) {
    if (d.type != DT_DIR || d.name == "." || d.name == "..") return true;
    if (fresh_.size() >= opts_.MaxEntries) {
      outOfRoom = true;
      return false;
    }
    std::string child = path + "/";
    child.append(d.name);
    std::string unit = unitFromPath(child);
    if (depth + 1 < opts_.MaxDepth) todo_.push_back({child, depth + 1});
    fresh_.emplace(d.ino, Entry{std::move(child), std::move(unit)});
    return true;
  };
  while (!outOfRoom) {
    const long n = syscall(SYS_getdents64, fd.get(), dents_.data(), dents_.size());
    if (n <= 0) break;
    forEachDirEntry({dents_.data(), static_cast<size_t>(n)}, record);
  }
  if (outOfRoom) todo_.clear();
}

}  // namespace attrib
