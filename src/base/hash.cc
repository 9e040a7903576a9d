#include "base/hash.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

namespace base {
namespace {

uint64_t Read64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint64_t Read32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

uint64_t MakeSeed() {
  uint64_t s = 0;
  if (::getrandom(&s, sizeof s, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof s)) return s;
  // Early in boot the pool may not be ready; a seed that differs between runs
  // and hosts still keeps collisions from being computed in advance.
  static const int anchor = 0;
  const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return MulFold(t ^ kFold0, reinterpret_cast<uintptr_t>(&anchor) ^ kFold1);
}

}  // namespace

uint64_t HashBytes(std::string_view text, uint64_t seed) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = seed;
  // Stops at 16, not 0, so nonempty text leaves a tail: 32 bytes take one pass and leave 16.
  for (; n > 16; n -= 16, p += 16) h = MulFold(Read64(p) ^ kFold1, Read64(p + 8) ^ h);
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = Read64(p);
    // Overlaps the first word when n is under 16: with n = 11 the words cover bytes 0-7 and 3-10.
    b = Read64(p + n - 8);
  } else if (n >= 4) {
    a = Read32(p);
    b = Read32(p + n - 4);
  } else if (n > 0) {
    // With n = 2 this reads p[0], p[1], p[1], so no byte is missed.
    a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
        (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  return MulFold(a ^ kFold2 ^ h, b ^ kFold3 ^ text.size());
}

uint64_t ProcessSeed() {
  static const uint64_t seed = MakeSeed();
  return seed;
}

uint64_t TableSeed(const void* table) {
  return Mix64(ProcessSeed() ^ Mix64(reinterpret_cast<uintptr_t>(table)));
}

}  // namespace base
