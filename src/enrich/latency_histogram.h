// A fixed-size latency histogram in microseconds with log-linear buckets,
// whose quantiles are within 1.6% of the true nearest-rank value.
//
// Not synchronised: the owner (DNSHealth) guards it. 2.5 KiB, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace enrich {

// Values below 32 us each have their own bucket; above, every power of two
// is cut into 32 equal buckets. A quantile is reported as the middle of the
// bucket holding it, clamped to the exact minimum and maximum seen, so its
// relative error is at most 1/64 (1.6%) of the true nearest-rank value and
// zero below 32 us. Values above kMaxValue (about 16.8 s) are counted in the
// last bucket; the maximum stays exact.
class LatencyHistogram {
 public:
  static constexpr unsigned kSubBits = 5;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  static constexpr unsigned kMaxExp = 23;  // top power of two covered
  static constexpr uint64_t kMaxValue = (uint64_t{1} << (kMaxExp + 1)) - 1;
  static constexpr size_t kBuckets = (kMaxExp - kSubBits + 2) * kSub;

  void Record(uint64_t us);
  // Nearest-rank quantile, q in [0, 1]: the value at rank ceil(q * count)
  // (rank 1 for q = 0), within the error above. Zero when empty.
  uint64_t Quantile(double q) const;

  uint64_t Count() const { return count_; }
  uint64_t Min() const { return count_ == 0 ? 0 : min_; }
  uint64_t Max() const { return max_; }
  void Reset() { *this = LatencyHistogram(); }

  static size_t BucketOf(uint64_t us);
  // Smallest value and width of a bucket.
  static uint64_t BucketLow(size_t b);
  static uint64_t BucketWidth(size_t b);

 private:
  std::array<uint32_t, kBuckets> counts_{};
  uint64_t count_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
};

}  // namespace enrich
