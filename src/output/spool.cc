#include "output/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"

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

}  // namespace

Spool::Spool(std::string dir, int64_t maxBytes, Stats& stats, Clock& clock, ErrorFunc onError)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes),
      stats_(stats),
      clock_(clock),
      onError_(std::move(onError)) {}

std::vector<std::string> Spool::spoolFiles() {
  std::vector<std::string> names;
  if (dir_.empty()) return names;
  DIR* d = ::opendir(dir_.c_str());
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

void Spool::scanSpool() {
  int64_t total = 0;
  for (const std::string& name : spoolFiles()) {
    struct stat st;
    const std::string path = dir_ + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    total += allocatedBytes(st);
  }
  spoolUsed_ = total;
}

void Spool::lowerSpooled(uint64_t n) {
  // Only the writer thread lowers Spooled, so the test and the subtraction
  // need not be one atomic step.
  if (stats_.Spooled.load(std::memory_order_relaxed) >= n) {
    stats_.Spooled.fetch_sub(n, std::memory_order_relaxed);
  }
}

void Spool::removeSpoolFile(const std::string& name, bool dropped) {
  const std::string path = dir_ + "/" + name;
  struct stat st;
  const int64_t size = ::lstat(path.c_str(), &st) == 0 ? allocatedBytes(st) : 0;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return;
  spoolUsed_ = std::max<int64_t>(0, spoolUsed_ - size);
  if (dropped) {
    const uint64_t n = countFromName(name);
    stats_.DroppedSpool.fetch_add(n, std::memory_order_relaxed);
    lowerSpooled(n);
  }
}

// Puts a complete file under its spool name, or nothing at all: the body is
// written to an unnamed file (O_TMPFILE) and only linked into place once it is
// on disk, so a crash or a full disk never leaves a truncated batch that
// replay would send. Where O_TMPFILE is refused, a temporary name outside the
// spool form is used instead and removed on every way out. An existing name is
// never overwritten: the time in the name moves on by one nanosecond instead.
base::Status Spool::writeSpoolFile(std::string_view body, uint64_t count, int64_t* allocated) {
  base::UniqueFd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return base::Fail(base::ErrnoError("open " + dir_, errno));

  // Names must sort in writing order even if the wall clock steps back or two
  // batches are spooled within one clock tick.
  int64_t ns = std::max(clock_.UnixNanos(), lastSpoolNanos_ + 1);
  const auto nameAt = [&](int64_t t) { return fmt::format("{}-{}.json", t, count); };
  const std::string firstPath = dir_ + "/" + nameAt(ns);

  std::string tmpName;  // set only on the fallback path
  base::UniqueFd fd(::openat(dfd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
      return base::Fail(base::ErrnoError("open " + firstPath, err));
    }
    tmpName = fmt::format(".tmp-{}-{}", ns, ::getpid());
    fd.reset(::openat(dfd.get(), tmpName.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(base::ErrnoError("open " + dir_ + "/" + tmpName, errno));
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

  if (auto st = base::WriteAll(fd.get(), body); !st) {
    return base::Fail(base::ErrnoError("write " + firstPath, st.error().code));
  }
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
    return base::Fail(base::ErrnoError("write " + dir_ + "/" + name, err));
  }
  lastSpoolNanos_ = ns;
  // Make the new name itself durable; the file counts as spooled either way.
  (void)::fsync(dfd.get());

  struct stat st;
  *allocated = ::fstat(fd.get(), &st) == 0 ? allocatedBytes(st) : spoolNeed(body.size());
  return {};
}

void Spool::spool(std::string_view body, uint64_t count) {
  if (dir_.empty()) {
    stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  if (auto st = mkdirAll(dir_); !st) {
    stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    onError_(base::Wrap("create spool dir", st.error()));
    return;
  }
  const int64_t need = spoolNeed(body.size());
  const auto fits = [&] { return spoolUsed_ + need <= maxBytes_; };
  if (!fits()) {
    // A body larger than the whole limit can never be kept; evicting older
    // batches for it would only lose them too.
    if (need > maxBytes_) {
      stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
      return;
    }
    for (const std::string& name : spoolFiles()) {
      if (fits()) break;
      removeSpoolFile(name, /*dropped=*/true);
    }
    if (!fits()) {
      stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
      return;
    }
  }
  int64_t allocated = 0;
  if (auto st = writeSpoolFile(body, count, &allocated); !st) {
    stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    onError_(base::Wrap("write spool file", st.error()));
    return;
  }
  spoolUsed_ += allocated;
  stats_.Spooled.fetch_add(count, std::memory_order_relaxed);
}

Spool::Replayed Spool::replaySpool(Sink& sink, Clock::Mono deadline) {
  Replayed last = Replayed::kNothing;
  for (const std::string& name : spoolFiles()) {
    // The budget is tested before each file only, so a pass can overrun it
    // by its last delivery.
    if (clock_.Now() > deadline) break;
    base::ReadFileOptions ro;
    ro.noFollow = true;
    auto content = base::ReadFile(dir_ + "/" + name, ro);
    if (!content) {
      removeSpoolFile(name, /*dropped=*/true);
      continue;
    }
    if (!sink.Deliver(*content)) return Replayed::kRefused;
    last = Replayed::kAccepted;
    const uint64_t n = countFromName(name);
    stats_.Sent.fetch_add(n, std::memory_order_relaxed);
    lowerSpooled(n);
    removeSpoolFile(name, /*dropped=*/false);
  }
  return last;
}

}  // namespace output
