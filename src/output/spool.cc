#include "output/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "output/batch_id.h"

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
  std::string_view rest = name.substr(i);
  if (rest == ".json") return true;
  // "<nanoseconds>-<count>.<batch id>.json": a batch kept with its id.
  if (rest.size() <= 6 || rest.front() != '.' || rest.substr(rest.size() - 5) != ".json") {
    return false;
  }
  return isBatchID(rest.substr(1, rest.size() - 6));
}

uint64_t countFromName(std::string_view name) {
  if (!isSpoolName(name)) return 0;
  const size_t dash = name.find('-');
  const size_t dot = name.find('.', dash);
  const std::string_view digits = name.substr(dash + 1, dot - dash - 1);
  uint64_t n = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::string_view idFromName(std::string_view name) {
  if (!isSpoolName(name)) return {};
  const size_t dot = name.find('.');
  const std::string_view rest = name.substr(dot);
  if (rest == ".json") return {};
  return rest.substr(1, rest.size() - 6);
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

// A descriptor together with the errno of the call that failed to make it
// (0 when it was made), read before anything else can change it.
struct Opened {
  base::UniqueFd fd;
  int err = 0;
};
Opened opened(int rc) { return {base::UniqueFd(rc), rc < 0 ? errno : 0}; }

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
    const int err = ::mkdir(part.c_str(), 0700) == 0 ? 0 : errno;
    if (err == 0) continue;
    if (err == EEXIST) {
      if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Fail(base::ErrnoError("mkdir " + part, ENOTDIR));
    }
    return base::Fail(base::ErrnoError("mkdir " + part, err));
  }
  return {};
}

// The writer's own temporary name: ".tmp-", digits, '-', digits.
bool isTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  const size_t dash = name.find('-');
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
         digits(name.substr(dash + 1));
}

// Regular files of `dir` whose names pass `keep`, unsorted; none when the
// directory cannot be listed.
template <class Keep>
std::vector<std::string> regularFiles(const std::string& dir, Keep keep) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (!keep(name)) continue;
    bool regular = ent->d_type == DT_REG;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

int64_t allocatedAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? allocatedBytes(st) : 0;
}

}  // namespace

base::Status CheckSpoolDir(const std::string& dir) {
  if (dir.empty()) return {};
  if (auto st = mkdirAll(dir); !st) return base::Fail(base::Wrap("create spool dir", st.error()));
  // An unnamed file is the real test (a read-only mount or a foreign owner
  // fail it) and leaves nothing behind; where the file system has none, a
  // named one stands in.
  Opened o = opened(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (o.err == EOPNOTSUPP || o.err == EISDIR || o.err == EINVAL) {
    const std::string probe = fmt::format("{}/.tmp-0-{}", dir, ::getpid());
    o = opened(::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (o.fd) (void)::unlink(probe.c_str());
  }
  if (o.err != 0) {
    return base::Fail(base::Error(
        "spool dir " + base::Quote(dir) + " is not writable: " + base::ErrnoText(o.err), o.err));
  }
  return {};
}

Spool::Spool(std::string dir, int64_t maxBytes, Stats& stats, Clock& clock, ErrorFunc onError)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes),
      stats_(stats),
      clock_(clock),
      onError_(std::move(onError)),
      quarantine_(dir_.empty() ? "" : dir_ + "/quarantine") {}

std::vector<std::string> Spool::spoolFiles(const std::string& dir) {
  if (dir.empty()) return {};
  std::vector<std::string> names = regularFiles(dir, isSpoolName);
  std::sort(names.begin(), names.end());
  return names;
}

void Spool::Open() {
  if (dir_.empty()) return;
  sweepTemporaries();
  scanSpool();
}

// Only a crash leaves these behind (every way out of writeSpoolFile removes
// its own), and no other process writes here.
void Spool::sweepTemporaries() {
  for (const std::string& name : regularFiles(dir_, isTemporaryName)) {
    (void)::unlink((dir_ + "/" + name).c_str());
  }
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

base::Status Spool::removeSpoolFile(const std::string& name, bool dropped) {
  const std::string path = dir_ + "/" + name;
  const int64_t size = allocatedAt(path);
  if (const int err = ::unlink(path.c_str()) == 0 ? 0 : errno; err != 0 && err != ENOENT) {
    return base::Fail(base::ErrnoError("remove " + path, err));
  }
  spoolUsed_ = std::max<int64_t>(0, spoolUsed_ - size);
  if (dropped) {
    const uint64_t n = countFromName(name);
    stats_.DroppedSpool.fetch_add(n, std::memory_order_relaxed);
    lowerSpooled(n);
  }
  return {};
}

void Spool::forget(const std::string& name, const base::Error& why) {
  stuck_.insert(name);
  onError_(base::Wrap("remove spool file", why));
}

void Spool::quarantine(const std::string& name, const base::Error& why) {
  const std::string from = dir_ + "/" + name;
  const std::string to = quarantine_ + "/" + name;
  if (const int err = ::mkdir(quarantine_.c_str(), 0700) == 0 ? 0 : errno;
      err != 0 && err != EEXIST) {
    forget(name, base::ErrnoError("mkdir " + quarantine_, err));
    return;
  }
  const int64_t size = allocatedAt(from);
  if (const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; err != 0) {
    forget(name, base::ErrnoError("rename " + from, err));
    return;
  }
  spoolUsed_ = std::max<int64_t>(0, spoolUsed_ - size);
  const uint64_t n = countFromName(name);
  stats_.Quarantined.fetch_add(n, std::memory_order_relaxed);
  lowerSpooled(n);
  onError_(base::Wrap("quarantine spool file " + to, why));

  // Kept for the operator to look at, but never more than the spool itself
  // may hold, so a collector that refuses everything cannot fill the disk.
  std::vector<std::string> kept = spoolFiles(quarantine_);
  int64_t total = 0;
  for (const std::string& k : kept) total += allocatedAt(quarantine_ + "/" + k);
  for (const std::string& k : kept) {
    if (total <= maxBytes_) break;
    const std::string path = quarantine_ + "/" + k;
    const int64_t ksize = allocatedAt(path);
    if (::unlink(path.c_str()) != 0) continue;
    total -= ksize;
    stats_.DroppedSpool.fetch_add(countFromName(k), std::memory_order_relaxed);
  }
}

// Puts a complete file under its spool name, or nothing at all: the body is
// written to an unnamed file (O_TMPFILE) and only linked into place once it is
// on disk, so a crash or a full disk never leaves a truncated batch that
// replay would send. Where O_TMPFILE is refused, or the unnamed file cannot be
// linked, a temporary name outside the spool form is used instead and removed
// on every way out. An existing name is never overwritten: the time in the
// name moves on by one nanosecond instead.
base::Status Spool::writeSpoolFile(std::string_view body, uint64_t count, std::string_view id,
                                   int64_t* allocated) {
  const Opened dir = opened(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd) return base::Fail(base::ErrnoError("open " + dir_, dir.err));
  const int dfd = dir.fd.get();

  // Names must sort in writing order even if the wall clock steps back or two
  // batches are spooled within one clock tick.
  int64_t ns = std::max(clock_.UnixNanos(), lastSpoolNanos_ + 1);
  const auto nameAt = [&](int64_t t) {
    return id.empty() ? fmt::format("{}-{}.json", t, count)
                      : fmt::format("{}-{}.{}.json", t, count, id);
  };
  const std::string firstPath = dir_ + "/" + nameAt(ns);

  std::string tmpName;  // set only on the fallback path
  Opened file;
  if (linkUnnamed_) {
    file = opened(::openat(dfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.err != 0 && file.err != EOPNOTSUPP && file.err != EISDIR && file.err != EINVAL) {
      return base::Fail(base::ErrnoError("open " + firstPath, file.err));
    }
  }
  if (!file.fd) {
    tmpName = fmt::format(".tmp-{}-{}", ns, ::getpid());
    file = opened(::openat(dfd, tmpName.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!file.fd) return base::Fail(base::ErrnoError("open " + dir_ + "/" + tmpName, file.err));
  }
  const int fd = file.fd.get();
  // The temporary name goes away on every way out; after a successful link
  // the data lives on under the spool name.
  struct TmpGuard {
    int dfd;
    const std::string& name;
    ~TmpGuard() {
      if (!name.empty()) (void)::unlinkat(dfd, name.c_str(), 0);
    }
  } guard{dfd, tmpName};

  if (auto st = base::WriteAll(fd, body); !st) {
    return base::Fail(base::ErrnoError("write " + firstPath, st.error().code));
  }
  if (const int err = ::fsync(fd) == 0 ? 0 : errno; err != 0) {
    return base::Fail(base::ErrnoError("sync " + firstPath, err));
  }

  const std::string procPath = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0;; attempt++) {
    const std::string name = nameAt(ns);
    int err;
    if (tmpName.empty()) {
      const int rc = ::linkat(AT_FDCWD, procPath.c_str(), dfd, name.c_str(), AT_SYMLINK_FOLLOW);
      err = rc == 0 ? 0 : errno;
      // Without /proc the descriptor itself is linked, which kernels before
      // 6.10 allow only with CAP_DAC_READ_SEARCH; the packaged service runs
      // without it. Refused (ENOENT), the unnamed file can never be linked by
      // this process: this write starts over, and every later one begins,
      // with a temporary name. The unnamed file goes first, so that a nearly
      // full disk has its room back.
      if (err == ENOENT) err = ::linkat(fd, "", dfd, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
      if (err == ENOENT) {
        linkUnnamed_ = false;
        file.fd.reset();
        return writeSpoolFile(body, count, id, allocated);
      }
    } else {
      err = ::linkat(dfd, tmpName.c_str(), dfd, name.c_str(), 0) == 0 ? 0 : errno;
    }
    if (err == 0) break;
    if (err == EEXIST && attempt < 1000) {
      ns++;
      continue;
    }
    return base::Fail(base::ErrnoError("write " + dir_ + "/" + name, err));
  }
  lastSpoolNanos_ = ns;
  // Make the new name itself durable; the file counts as spooled either way.
  (void)::fsync(dfd);

  struct stat st;
  *allocated = ::fstat(fd, &st) == 0 ? allocatedBytes(st) : spoolNeed(body.size());
  return {};
}

void Spool::spool(std::string_view body, uint64_t count, std::string_view id) {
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
      // One being delivered now is left to its delivery; one that cannot be
      // deleted is passed over.
      if (busy_ != nullptr && busy_->count(name) != 0) continue;
      (void)removeSpoolFile(name, /*dropped=*/true);
    }
    if (!fits()) {
      stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
      return;
    }
  }
  int64_t allocated = 0;
  if (auto st = writeSpoolFile(body, count, id, &allocated); !st) {
    stats_.DroppedSpool.fetch_add(count, std::memory_order_relaxed);
    onError_(base::Wrap("write spool file", st.error()));
    return;
  }
  spoolUsed_ += allocated;
  stats_.Spooled.fetch_add(count, std::memory_order_relaxed);
}

void Spool::publish() {
  const std::vector<std::string> names = spoolFiles();
  int64_t oldest = 0;
  if (!names.empty()) {
    // The name starts with the unix nanoseconds at which it was written.
    const std::string& first = names.front();
    (void)std::from_chars(first.data(), first.data() + first.find('-'), oldest);
  }
  stats_.SpoolFiles.store(names.size(), std::memory_order_relaxed);
  stats_.SpoolBytes.store(static_cast<uint64_t>(std::max<int64_t>(0, spoolUsed_)),
                          std::memory_order_relaxed);
  stats_.SpoolOldestUnixNanos.store(oldest, std::memory_order_relaxed);
}

Spool::Replayed Spool::replaySpool(Sink& sink, Clock::Mono deadline) {
  Replayed last = Replayed::kNothing;
  for (const std::string& name : spoolFiles()) {
    if (stuck_.count(name) != 0) continue;
    // The budget is tested before each file only, so a pass can overrun it
    // by its last delivery.
    if (clock_.Now() > deadline) break;
    base::ReadFileOptions ro;
    ro.NoFollow = true;
    auto content = base::ReadFile(dir_ + "/" + name, ro);
    if (!content) {
      if (auto st = removeSpoolFile(name, /*dropped=*/true); !st) forget(name, st.error());
      continue;
    }
    base::Status sent;
    if (idHost_.empty()) {
      sent = sink.Deliver(*content);
    } else {
      // A file written before ids were kept gets one from its own name, so
      // every replay of it carries the same.
      const std::string_view kept = idFromName(name);
      sent = sink.DeliverWithID(
          *content, kept.empty() ? SpoolFileBatchID(idHost_, name) : std::string(kept));
    }
    if (!sent) {
      stats_.DeliveryFailures[static_cast<size_t>(sink.LastFailureCause())].fetch_add(
          1, std::memory_order_relaxed);
      if (!sink.LastRefusalPermanent()) return Replayed::kRefused;
      last = Replayed::kRefused;
      quarantine(name, sent.error());
      continue;
    }
    last = Replayed::kAccepted;
    stats_.LastDeliveryUnixNanos.store(clock_.UnixNanos(), std::memory_order_relaxed);
    const uint64_t n = countFromName(name);
    const uint64_t dropped = std::min(sink.LastDropped(), n);
    stats_.Sent.fetch_add(n - dropped, std::memory_order_relaxed);
    if (dropped > 0) stats_.DroppedTooLong.fetch_add(dropped, std::memory_order_relaxed);
    lowerSpooled(n);
    // Delivered, so it must not be sent again even if it cannot go.
    if (auto st = removeSpoolFile(name, /*dropped=*/false); !st) forget(name, st.error());
  }
  return last;
}

}  // namespace output

namespace output {

std::vector<std::string> Spool::replayable() {
  std::vector<std::string> out;
  for (std::string& name : spoolFiles()) {
    if (stuck_.count(name) == 0) out.push_back(std::move(name));
  }
  return out;
}

bool Spool::readForReplay(const std::string& name, std::string* body, std::string* id) {
  base::ReadFileOptions ro;
  ro.NoFollow = true;
  auto content = base::ReadFile(dir_ + "/" + name, ro);
  if (!content) {
    if (auto st = removeSpoolFile(name, /*dropped=*/true); !st) forget(name, st.error());
    return false;
  }
  *body = std::move(*content);
  id->clear();
  if (!idHost_.empty()) {
    const std::string_view kept = idFromName(name);
    *id = kept.empty() ? SpoolFileBatchID(idHost_, name) : std::string(kept);
  }
  return true;
}

void Spool::replayed(const std::string& name, const base::Status& st, bool permanent) {
  if (!st) {
    if (permanent) quarantine(name, st.error());
    return;
  }
  stats_.LastDeliveryUnixNanos.store(clock_.UnixNanos(), std::memory_order_relaxed);
  const uint64_t n = countFromName(name);
  stats_.Sent.fetch_add(n, std::memory_order_relaxed);
  lowerSpooled(n);
  if (auto rm = removeSpoolFile(name, /*dropped=*/false); !rm) forget(name, rm.error());
}

}  // namespace output
