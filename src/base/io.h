// Whole-file reads and whole-buffer writes on plain descriptors.
//
// Each call retries what the kernel interrupts (EINTR) or cuts short and
// reports any other failure as an errno error naming the operation. Safe from
// any thread; concurrent writers to one descriptor may interleave.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

struct ReadFileOptions {
  // Refuse a path whose last component is a symbolic link (open fails ELOOP).
  bool NoFollow = false;
  // Stop reading once more than this many bytes have come (0: no limit). The
  // result then holds a little more than the limit, so callers can tell a
  // text that is too long from one that fits.
  size_t MaxBytes = 0;
};

// The whole content of `path`. Errors read "open <path>: <errno text>" or
// "read <path>: <errno text>" and carry the errno value.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& opts);

// Writes all of `data`, resuming after short writes. The error is
// ErrnoError("write", errno); callers wrap or reword it with their own name.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

// writev of all `iovcnt` buffers, resuming after short writes: the array is
// advanced in place as bytes leave, so it is spent when this returns. The
// error is ErrnoError("write", errno).
[[nodiscard]] Status WriteAllV(int fd, struct iovec* iov, int iovcnt);

}  // namespace base
