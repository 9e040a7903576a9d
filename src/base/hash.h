// Seeded hashing of short keys for the per-packet tables, so that which keys
// share a hash (and so a table's probe sequence) cannot be worked out from
// outside the process.
//
// Pure functions, safe from any thread; ProcessSeed is computed once.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// Names and words are folded by 64x64->128-bit multiplications, each input
// first combined with a secret seed.

// One full 64x64->128-bit multiplication folded to 64 bits: two words mixed
// in one step.
inline uint64_t MulFold(uint64_t a, uint64_t b) {
  __extension__ using U128 = unsigned __int128;
  const U128 p = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Constants for MulFold chains (odd, with well spread bits).
inline constexpr uint64_t kFold0 = 0xa0761d6478bd642fULL;
inline constexpr uint64_t kFold1 = 0xe7037ed1a0b428dbULL;
inline constexpr uint64_t kFold2 = 0x8ebc6af09c88c6e3ULL;
inline constexpr uint64_t kFold3 = 0x589965cc75374cc3ULL;

// The bytes of `text` folded sixteen at a time into `seed`. Every byte is
// read and the length is folded in; the last one to sixteen bytes are read as
// two words that may overlap, with no copy of a variable length.
uint64_t HashBytes(std::string_view text, uint64_t seed);

// A random seed for this process, the same for every call: from the kernel's
// random source, or, where that fails, from the clock and the address space
// layout.
uint64_t ProcessSeed();

// 64-bit mixing of one word; good enough spread for table buckets and cheap
// compared with a byte-wise hash.
inline uint64_t Mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A seed for one table: the process seed mixed with the table's address, so
// that it differs between tables and runs.
uint64_t TableSeed(const void* table);

// A DNS name's hash under the process seed: the one value that every table
// keyed on a message's name starts from (the aggregator's DNS rows, the
// pending-query table), so that a message's name is hashed once whatever
// number of tables it goes to, and the tables' agreement on it shows in
// their signatures. A default-made one is not worked out yet: a table given
// it hashes the name itself (a name whose hash is zero is hashed again, to
// the same value).
class NameHash {
 public:
  NameHash() = default;
  static NameHash Of(std::string_view name) { return Of(name, ProcessSeed()); }
  // The same, for a table that keeps ProcessSeed() at hand (it must be that
  // seed: any other gives a value no other table agrees with).
  static NameHash Of(std::string_view name, uint64_t processSeed) {
    return NameHash(HashBytes(name, processSeed));
  }
  bool known() const { return value_ != 0; }
  uint64_t value() const { return value_; }
  bool operator==(const NameHash&) const = default;

 private:
  explicit NameHash(uint64_t v) : value_(v) {}
  uint64_t value_ = 0;
};

}  // namespace base
