// The spool directory: refused batch bodies kept as files, replayed oldest
// first. Everything here runs on the writer thread, so the directory,
// spoolUsed and `down` need no lock.
#include "output/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "output/writer.h"

namespace output {

bool isSpoolName(std::string_view name) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
    return i > from;
  };
  if (!digits()) return false;
  if (i >= name.size() || name[i] != '-') return false;
  i++;
  if (!digits()) return false;
  return name.substr(i) == ".json";
}

uint64_t countFromName(std::string_view name) {
  if (!isSpoolName(name)) return 0;
  const size_t dash = name.find('-');
  const std::string_view digits = name.substr(dash + 1, name.size() - dash - 1 - 5);
  uint64_t n = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

int64_t allocatedBytes(const struct stat& st) {
  const int64_t len = st.st_size;
  const int64_t blocks = static_cast<int64_t>(st.st_blocks) * 512;
  return std::max(len, blocks);
}

int64_t spoolNeed(size_t bodyLen) {
  const int64_t len = static_cast<int64_t>(bodyLen);
  return (len + 4095) / 4096 * 4096;
}

namespace {

// Creates `dir` and its missing parents with permission 0700; existing
// directories are left as they are.
base::Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir " + dir, ENOTDIR));
  }
  // Walk down from the root, creating what is missing.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST) {
      if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Fail(base::ErrnoError("mkdir " + part, ENOTDIR));
    }
    return base::Fail(base::ErrnoError("mkdir " + part, err));
  }
  return {};
}

base::Status writeAll(int fd, std::string_view data, const std::string& what) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + what, err));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<std::string> readAll(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t off = 0;
  for (;;) {
    if (off == out.size()) out.resize(out.size() + 4096);
    const ssize_t n = ::read(fd.get(), out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    off += static_cast<size_t>(n);
  }
  out.resize(off);
  return out;
}

}  // namespace

std::vector<std::string> Writer::spoolFiles() {
  std::vector<std::string> names;
  if (opts.SpoolDir.empty()) return names;
  DIR* d = ::opendir(opts.SpoolDir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (!isSpoolName(name)) continue;
    bool regular = ent->d_type == DT_REG;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int64_t Writer::scanSpool() {
  int64_t total = 0;
  for (const std::string& name : spoolFiles()) {
    struct stat st;
    const std::string path = opts.SpoolDir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    total += allocatedBytes(st);
  }
  return total;
}

void Writer::removeSpoolFile(const std::string& name, bool dropped) {
  const std::string path = opts.SpoolDir + "/" + name;
  struct stat st;
  const int64_t size = ::lstat(path.c_str(), &st) == 0 ? allocatedBytes(st) : 0;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return;
  spoolUsed = std::max<int64_t>(0, spoolUsed - size);
  if (dropped) {
    const uint64_t n = countFromName(name);
    stats.DroppedSpool.fetch_add(n, std::memory_order_relaxed);
    if (stats.Spooled.load(std::memory_order_relaxed) >= n) {
      stats.Spooled.fetch_sub(n, std::memory_order_relaxed);
    }
  }
}

// Puts a complete file under its spool name, or nothing at all: the body is
// written to an unnamed file (O_TMPFILE) and only linked into place once it is
// on disk, so a crash or a full disk never leaves a truncated batch that
// replay would send. Where O_TMPFILE is refused, a temporary name outside the
// spool form is used instead and removed on every way out. An existing name is
// never overwritten: the time in the name moves on by one nanosecond instead.
base::Status Writer::writeSpoolFile(std::string_view body, uint64_t count, int64_t* allocated) {
  const std::string& dir = opts.SpoolDir;
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return base::Fail(base::ErrnoError("open " + dir, errno));

  // Names must sort in writing order even if the wall clock steps back or two
  // batches are spooled within one clock tick.
  int64_t ns = std::max(clock_.UnixNanos(), lastSpoolNanos_ + 1);
  const auto nameAt = [&](int64_t t) { return fmt::format("{}-{}.json", t, count); };
  const std::string firstPath = dir + "/" + nameAt(ns);

  std::string tmpName;  // set only on the fallback path
  base::UniqueFd fd(::openat(dfd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
      return base::Fail(base::ErrnoError("open " + firstPath, err));
    }
    tmpName = fmt::format(".tmp-{}-{}", ns, ::getpid());
    fd.reset(::openat(dfd.get(), tmpName.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(base::ErrnoError("open " + dir + "/" + tmpName, errno));
  }
  // The temporary name goes away on every way out; after a successful link
  // the data lives on under the spool name.
  struct TmpGuard {
    int dfd;
    const std::string& name;
    ~TmpGuard() {
      if (!name.empty()) (void)::unlinkat(dfd, name.c_str(), 0);
    }
  } guard{dfd.get(), tmpName};

  if (auto st = writeAll(fd.get(), body, firstPath); !st) return st;
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sync " + firstPath, errno));

  const std::string procPath = fmt::format("/proc/self/fd/{}", fd.get());
  for (int attempt = 0;; attempt++) {
    const std::string name = nameAt(ns);
    int rc;
    if (tmpName.empty()) {
      rc = ::linkat(AT_FDCWD, procPath.c_str(), dfd.get(), name.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc, linking by descriptor needs CAP_DAC_READ_SEARCH,
      // which the agent, running as root, normally has.
      if (rc != 0 && errno == ENOENT) {
        rc = ::linkat(fd.get(), "", dfd.get(), name.c_str(), AT_EMPTY_PATH);
      }
    } else {
      rc = ::linkat(dfd.get(), tmpName.c_str(), dfd.get(), name.c_str(), 0);
    }
    if (rc == 0) break;
    const int err = errno;
    if (err == EEXIST && attempt < 1000) {
      ns++;
      continue;
    }
    return base::Fail(base::ErrnoError("write " + dir + "/" + name, err));
  }
  lastSpoolNanos_ = ns;
  // Make the new name itself durable; the file counts as spooled either way.
  (void)::fsync(dfd.get());

  struct stat st;
  *allocated = ::fstat(fd.get(), &st) == 0 ? allocatedBytes(st) : spoolNeed(body.size());
  return {};
}

void Writer::spool(std::string_view body, uint64_t count) {
  if (opts.SpoolDir.empty()) {
    stats.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  if (auto st = mkdirAll(opts.SpoolDir); !st) {
    stats.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    onError(base::Wrap("create spool dir", st.error()));
    return;
  }
  const int64_t need = spoolNeed(body.size());
  const auto fits = [&] { return spoolUsed + need <= opts.SpoolMaxBytes; };
  if (!fits()) {
    // A body larger than the whole limit can never be kept; evicting older
    // batches for it would only lose them too.
    if (need > opts.SpoolMaxBytes) {
      stats.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
      return;
    }
    for (const std::string& name : spoolFiles()) {
      if (fits()) break;
      removeSpoolFile(name, /*dropped=*/true);
    }
    if (!fits()) {
      stats.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
      return;
    }
  }
  int64_t allocated = 0;
  if (auto st = writeSpoolFile(body, count, &allocated); !st) {
    stats.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    onError(base::Wrap("write spool file", st.error()));
    return;
  }
  spoolUsed += allocated;
  stats.Spooled.fetch_add(count, std::memory_order_relaxed);
}

void Writer::replaySpool() {
  if (opts.SpoolDir.empty()) return;
  const Mono deadline = clock_.Now() + opts.BatchInterval;
  for (const std::string& name : spoolFiles()) {
    // The budget is tested before each file only, so a pass can overrun it
    // by its last delivery.
    if (clock_.Now() > deadline) return;
    auto content = readAll(opts.SpoolDir + "/" + name);
    if (!content) {
      removeSpoolFile(name, /*dropped=*/true);
      continue;
    }
    if (!sink->Deliver(*content)) {
      // Replay is the probe of a down collector: a refusal ends the pass and
      // leaves the file first in line. It is not reported, so a collector
      // that stays down costs no log line per pass.
      down = true;
      return;
    }
    down = false;
    const uint64_t n = countFromName(name);
    stats.Sent.fetch_add(n, std::memory_order_relaxed);
    if (stats.Spooled.load(std::memory_order_relaxed) >= n) {
      stats.Spooled.fetch_sub(n, std::memory_order_relaxed);
    }
    removeSpoolFile(name, /*dropped=*/false);
  }
}

}  // namespace output
