#include "output/token_file.h"

#include <cerrno>
#include <string_view>

#include "base/io.h"

namespace output {
namespace {

// A token is a line of text; a file of a megabyte is a mistake.
constexpr size_t kMaxTokenFile = 64 * 1024;

}  // namespace

base::Result<std::string> ReadTokenFile(const std::string& path) {
  base::ReadFileOptions ro;
  ro.MaxBytes = kMaxTokenFile;
  auto text = base::ReadFile(path, ro);
  if (!text) return base::Fail(base::Wrap("read output.token_file", text.error()));
  std::string t = std::move(*text);
  if (t.size() > kMaxTokenFile) {
    return base::Fail("read output.token_file: " + path + " is larger than 64 KiB");
  }
  if (!t.empty() && t.back() == '\n') {
    t.pop_back();
    if (!t.empty() && t.back() == '\r') t.pop_back();
  }
  // The same rule as for output.token: a line break would split the
  // Authorization header.
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail("output.token_file must not contain CR, LF or NUL");
  }
  return t;
}

bool TokenFile::Seen::operator==(const Seen& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

TokenFile::Seen TokenFile::look(const std::string& path, int* err) {
  Seen s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return s;
  }
  *err = 0;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

base::Result<TokenFile> TokenFile::Open(std::string path) {
  TokenFile f;
  int err = 0;
  // Looked at before the read: a rotation between the two is then seen as a
  // change at the next look, never missed.
  f.seen_ = look(path, &err);
  auto t = ReadTokenFile(path);
  if (!t) return base::Fail(t.error());
  f.path_ = std::move(path);
  f.token_ = std::move(*t);
  f.lastLook_ = std::chrono::steady_clock::now();
  return f;
}

std::optional<base::Error> TokenFile::Refresh(std::chrono::steady_clock::time_point now,
                                              bool force) {
  if (!force && now - lastLook_ < std::chrono::seconds(1)) return std::nullopt;
  lastLook_ = now;
  int err = 0;
  const Seen s = look(path_, &err);
  if (s == seen_ && !force) return std::nullopt;
  if (s == seen_ && force) {
    // A forced look (SIGHUP) reads the file even when it looks unchanged: a
    // rewrite within one time-stamp tick and of the same size is invisible
    // to stat.
    auto t = ReadTokenFile(path_);
    if (t) token_ = std::move(*t);
    return std::nullopt;
  }
  seen_ = s;
  if (!s.exists) return base::ErrnoError("read output.token_file: stat " + path_, err);
  auto t = ReadTokenFile(path_);
  if (!t) return t.error();
  token_ = std::move(*t);
  return std::nullopt;
}

}  // namespace output
