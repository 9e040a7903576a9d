// A distinct count in bounded memory: exact for the first few dozen values,
// then a HyperLogLog of 4096 one-byte registers (standard error 1.6%). Values
// arrive as 64-bit hashes, already well mixed.
//
// A plain value: not thread-safe, guarded by whoever owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace signals {

class DistinctSketch {
 public:
  static constexpr int kPrecision = 12;
  static constexpr size_t kRegisters = size_t{1} << kPrecision;
  // Hashes kept exactly before the registers are made.
  static constexpr size_t kExact = 64;

  // True when the hash may be new: surely so while counts are exact, and
  // when it raised a register after (a repeat never does).
  bool Add(uint64_t hash);
  // The number of distinct hashes added (an estimate once past kExact).
  uint64_t Estimate() const;
  // Bytes held on the heap.
  size_t Bytes() const;

 private:
  void toRegisters();
  bool addRegister(uint64_t hash);

  std::vector<uint64_t> exact_;
  std::unique_ptr<uint8_t[]> regs_;
};

}  // namespace signals
