// Cgroup v2 ids to paths and unit names.
//
// The cgroup id that socket diagnostics report is the inode number of the
// cgroup's directory under the cgroup v2 mount. `CgroupResolver` finds it
// by walking that hierarchy (reading directory entries only: no privilege
// beyond read access, no file handles) and caches id -> path; ids are never
// reused, so a cached path is never another cgroup's. `unitFromPath` turns a
// path into the systemd unit or container it names.
//
// Threads: `unitFromPath`, `cgroup2MountFromMountinfo` and `forEachDirEntry`
// are pure. One `CgroupResolver` serves one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace attrib {

// The unit a cgroup path belongs to: "container:<id>" for the innermost
// "docker-<id>.scope", "cri-containerd-<id>.scope" or "libpod-<id>.scope"
// (id in lower-case hex), else the last component that is a unit holding
// processes (".service", ".scope", ".socket", ".mount", ".swap"; slices are
// skipped), else "" (the root, a bare slice, a hand-made cgroup).
std::string unitFromPath(std::string_view path);

// The cgroup v2 mount point in a /proc/<pid>/mountinfo text: /sys/fs/cgroup
// when v2 is mounted there (unified layout), else /sys/fs/cgroup/unified
// (hybrid layout), else the first cgroup2 mount; nullopt when none.
std::optional<std::string> cgroup2MountFromMountinfo(std::string_view mountinfo);

// cgroup2MountFromMountinfo on /proc/self/mountinfo. Error texts:
// "read /proc/self/mountinfo: <cause>", "no cgroup2 mount".
[[nodiscard]] base::Result<std::string> findCgroup2Mount();

// One record of a getdents64 buffer. `name` points into the buffer: up to
// the first NUL inside the record, or to its end.
struct DirEntry {
  uint64_t ino = 0;
  uint8_t type = 0;  // DT_DIR, DT_REG, ...
  std::string_view name;
};

// Calls fn for each record of a getdents64 buffer in order, until fn returns
// false or a record is shorter than its fixed header or runs past the buffer
// (nothing after it can be trusted). Never reads outside `buf`. Pure.
void forEachDirEntry(std::span<const uint8_t> buf, const std::function<bool(const DirEntry&)>& fn);

class CgroupResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // The cgroup v2 mount point.
    std::string Root;
    // Most cgroups one walk records (and the cache holds).
    size_t MaxEntries = 16384;
    size_t MaxDepth = 32;
    // Most directories one call reads. A walk of a larger hierarchy goes
    // on in the next calls that miss: a lookup never pays for more than
    // this (about 13 us of CPU per directory on cgroupfs).
    size_t MaxDirsPerCall = 64;
    // A miss starts a new walk at most this often after the last one
    // began.
    std::chrono::milliseconds MinWalkInterval{100};
    // An id that a whole walk did not find starts no walk for this long
    // (ids are never reused: it belongs to a removed cgroup that a socket
    // outlived).
    std::chrono::milliseconds UnknownFor{10000};
    Clock Now;  // steady_clock::now when empty
  };

  explicit CgroupResolver(Options opts);

  struct Entry {
    std::string path;  // from the mount point: "/system.slice/nginx.service", "/" for the root
    std::string unit;  // unitFromPath(path)
  };

  // The cgroup with id `id`. On a cache miss, starts a walk of the
  // hierarchy (subject to MinWalkInterval and UnknownFor) or goes on with
  // the one under way, reading at most MaxDirsPerCall directories. A
  // finished walk replaces the whole cache, so ids of removed cgroups drop
  // out. nullptr when not (yet) found or the mount point is unreadable. The
  // entry stays valid until the next call.
  const Entry* Resolve(uint64_t id);

  size_t walks() const { return walks_; }  // walks finished
  size_t size() const { return cache_.size(); }
  bool walking() const { return !todo_.empty(); }

 private:
  // Reads one directory of the walk under way.
  void step();
  [[nodiscard]] bool startWalk(std::chrono::steady_clock::time_point now);
  const Entry* find(uint64_t id) const;

  Options opts_;
  std::unordered_map<uint64_t, Entry> cache_;
  struct Unknown {
    std::chrono::steady_clock::time_point since;  // first asked for, or confirmed at
    bool confirmed;  // a whole walk that began after `since` did not find it
  };
  // Ids asked for and not found yet; removed when found.
  std::unordered_map<uint64_t, Unknown> unknown_;
  // The walk under way: what it found so far, directories still to read
  // (path from the root, depth).
  std::unordered_map<uint64_t, Entry> fresh_;
  std::vector<std::pair<std::string, size_t>> todo_;
  std::vector<uint8_t> dents_ = std::vector<uint8_t>(16384);
  std::chrono::steady_clock::time_point lastWalk_{};
  bool walked_ = false;
  size_t walks_ = 0;
};

}  // namespace attrib
