#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace base {

Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, ReadFileOptions{}); }

Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& opts) {
  const int flags = O_RDONLY | O_CLOEXEC | (opts.NoFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;  // before the message's allocation can change it
    return Fail(ErrnoError("open " + path, err));
  }
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t want = static_cast<size_t>(st.st_size);
    if (opts.MaxBytes != 0 && want > opts.MaxBytes) want = opts.MaxBytes;
    data.reserve(want);
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (opts.MaxBytes != 0 && data.size() > opts.MaxBytes) break;
  }
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(ErrnoError("write", err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteAllV(int fd, struct iovec* iov, int iovcnt) {
  // Empty buffers up front would make writev return 0 forever.
  while (iovcnt > 0 && iov->iov_len == 0) {
    iov++;
    iovcnt--;
  }
  while (iovcnt > 0) {
    const ssize_t n = ::writev(fd, iov, iovcnt);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(ErrnoError("write", err));
    }
    size_t left = static_cast<size_t>(n);
    // Also steps over empty buffers further on, since left >= 0 holds, so the next writev starts
    // with a nonempty one.
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      iov++;
      iovcnt--;
    }
    if (iovcnt == 0) break;
    // Buffers of 4 and 6 bytes with n = 7: the first is dropped, left is 3, and the second resumes
    // at offset 3.
    iov->iov_base = static_cast<char*>(iov->iov_base) + left;
    iov->iov_len -= left;
  }
  return {};
}

}  // namespace base
