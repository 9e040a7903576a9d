#include "base/mapped_array.h"

#include <sys/mman.h>

#include <cerrno>

namespace base::detail {

Result<void*> MapZeroed(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Fail(ErrnoError("mmap", errno));
  return p;
}

void Unmap(void* p, size_t bytes) { (void)::munmap(p, bytes); }

void DiscardPages(void* p, size_t bytes) {
  // On a private anonymous mapping the pages read as zeroes afterwards.
  (void)::madvise(p, bytes, MADV_DONTNEED);
}

}  // namespace base::detail
