// Counts the program's heap allocations, for tests and benchmarks that must
// show a path allocates nothing. It replaces the global allocation
// functions, so exactly one file of a binary includes it.
//
// Threads: the count is one relaxed atomic, read and bumped from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_allocs {
inline std::atomic<uint64_t> count{0};
// Allocations so far, over the whole program.
inline uint64_t Count() { return count.load(std::memory_order_relaxed); }
}  // namespace testing_allocs

// The replacements pair malloc with free themselves; g++ sees the library's
// operator new inlined into one of them and a free in the other, and would
// call that a mismatch. The aligned and sized forms of the library call
// these or are not used by what is measured.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  testing_allocs::count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
