// Cgroup v2 ids to paths and unit names.
//
// The cgroup id that socket diagnostics report is the inode number of the
// cgroup's directory under the cgroup v2 mount. `CgroupResolver` finds it
// by walking that hierarchy (reading directory entries only: no privilege
// beyond read access, no file handles) and caches id -> path; ids are never
// reused, so a cached path is never another cgroup's. `UnitFromPath` turns a
// path into the systemd unit or container it names.
//
// Threads: `UnitFromPath` and `Cgroup2MountFromMountinfo` are pure. One
// `CgroupResolver` serves one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace attrib {

// The unit a cgroup path belongs to: "container:<id>" for the innermost
// "docker-<id>.scope", "cri-containerd-<id>.scope" or "libpod-<id>.scope"
// (id in lower-case hex), else the last component that is a unit holding
// processes (".service", ".scope", ".socket", ".mount", ".swap"; slices are
// skipped), else "" (the root, a bare slice, a hand-made cgroup).
std::string UnitFromPath(std::string_view path);

// The cgroup v2 mount point in a /proc/<pid>/mountinfo text: /sys/fs/cgroup
// when v2 is mounted there (unified layout), else /sys/fs/cgroup/unified
// (hybrid layout), else the first cgroup2 mount; nullopt when none.
std::optional<std::string> Cgroup2MountFromMountinfo(std::string_view mountinfo);

// Cgroup2MountFromMountinfo on /proc/self/mountinfo. Error texts:
// "read /proc/self/mountinfo: <cause>", "no cgroup2 mount".
[[nodiscard]] base::Result<std::string> FindCgroup2Mount();

class CgroupResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // The cgroup v2 mount point.
    std::string root;
    // Most directories one walk visits and the cache holds: bounds both the
    // memory and the time of a walk.
    size_t maxEntries = 16384;
    size_t maxDepth = 32;
    // A miss walks the hierarchy again at most this often: misses for ids
    // that no longer exist (a socket outliving its cgroup) cost a map
    // lookup, not a walk, between two walks.
    std::chrono::milliseconds minWalkInterval{20};
    Clock now;  // steady_clock::now when empty
  };

  explicit CgroupResolver(Options opts);

  struct Entry {
    std::string path;  // from the mount point: "/system.slice/nginx.service", "/" for the root
    std::string unit;  // UnitFromPath(path)
  };

  // The cgroup with id `id`, walking the hierarchy again on a cache miss
  // (unless the last walk was less than minWalkInterval ago). A walk
  // replaces the whole cache, so ids of removed cgroups drop out. nullopt
  // when not found (or the walk failed: the mount point is unreadable).
  const Entry* Resolve(uint64_t id);

  size_t walks() const { return walks_; }
  size_t size() const { return cache_.size(); }

 private:
  void Walk();

  Options opts_;
  std::unordered_map<uint64_t, Entry> cache_;
  std::chrono::steady_clock::time_point lastWalk_{};
  bool walked_ = false;
  size_t walks_ = 0;
};

}  // namespace attrib
