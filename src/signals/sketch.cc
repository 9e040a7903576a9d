#include "signals/sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace signals {

bool DistinctSketch::Add(uint64_t hash) {
  if (regs_) return addRegister(hash);
  if (std::find(exact_.begin(), exact_.end(), hash) != exact_.end()) return false;
  if (exact_.size() < kExact) {
    exact_.push_back(hash);
    return true;
  }
  toRegisters();
  (void)addRegister(hash);
  return true;
}

void DistinctSketch::toRegisters() {
  regs_ = std::make_unique<uint8_t[]>(kRegisters);
  for (uint64_t h : exact_) (void)addRegister(h);
  exact_.clear();
  exact_.shrink_to_fit();
}

bool DistinctSketch::addRegister(uint64_t hash) {
  // The table hashes are fine for spreading keys over buckets but not
  // uniform enough in every bit for ranks: mix once more (a 64-bit
  // finaliser) before the leading bits pick the register.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  const size_t idx = hash >> (64 - kPrecision);
  // The rank of the first set bit in what is left; the sentinel bit bounds it.
  const uint64_t rest = (hash << kPrecision) | (uint64_t{1} << (kPrecision - 1));
  const uint8_t rank = static_cast<uint8_t>(std::countl_zero(rest) + 1);
  if (rank <= regs_[idx]) return false;
  regs_[idx] = rank;
  return true;
}

uint64_t DistinctSketch::Estimate() const {
  if (!regs_) return exact_.size();
  constexpr double m = static_cast<double>(kRegisters);
  const double alpha = 0.7213 / (1.0 + 1.079 / m);
  double sum = 0;
  size_t zeros = 0;
  for (size_t i = 0; i < kRegisters; i++) {
    sum += std::ldexp(1.0, -static_cast<int>(regs_[i]));
    if (regs_[i] == 0) zeros++;
  }
  const double raw = alpha * m * m / sum;
  // Small counts: linear counting over the empty registers is better
  // than the raw estimate, whose bias peaks there (up to 2.5 registers a
  // value).
  if (zeros > 0) {
    const double linear = m * std::log(m / static_cast<double>(zeros));
    if (linear <= 2.5 * m) return static_cast<uint64_t>(std::llround(linear));
  }
  return static_cast<uint64_t>(std::llround(raw));
}

size_t DistinctSketch::Bytes() const {
  return regs_ ? kRegisters : exact_.capacity() * sizeof(uint64_t);
}

}  // namespace signals
