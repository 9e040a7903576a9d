/*
 * Record tallies values by BucketOf's index, and Quantile walks the tallies upward to its rank,
 * then turns the index back into microseconds with BucketLow and BucketWidth.
 */
#include "enrich/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace enrich {

size_t LatencyHistogram::BucketOf(uint64_t us) {
  if (us < kSub) return static_cast<size_t>(us);
  us = std::min(us, kMaxValue);
  const unsigned e = static_cast<unsigned>(std::bit_width(us)) - 1;  // kSubBits..kMaxExp
  const unsigned shift = e - kSubBits;
  // For 100, e is 6 and shift is 1, so the index is 2 * 32 + (50 - 32) = 82, which 101 shares.
  return static_cast<size_t>((shift + 1) * kSub + ((us >> shift) - kSub));
}

uint64_t LatencyHistogram::BucketLow(size_t b) {
  if (b < kSub) return b;
  const uint64_t shift = b / kSub - 1;
  return (kSub + b % kSub) << shift;
}

uint64_t LatencyHistogram::BucketWidth(size_t b) {
  if (b < kSub) return 1;
  return uint64_t{1} << (b / kSub - 1);
}

void LatencyHistogram::Record(uint64_t us) {
  const size_t b = BucketOf(us);
  // A bucket holding four billion values in one window is not a case worth a
  // wider counter; saturate rather than wrap.
  if (counts_[b] != UINT32_MAX) counts_[b]++;
  count_++;
  min_ = std::min(min_, us);
  max_ = std::max(max_, us);
}

uint64_t LatencyHistogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  const uint64_t rank =
      std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (size_t b = 0; b < kBuckets; b++) {
    seen += counts_[b];
    if (seen >= rank) {
      const uint64_t mid = BucketLow(b) + BucketWidth(b) / 2;
      // A lone 100 sits in bucket 82, whose middle is 101; the clamp brings it back to 100.
      return std::clamp(mid, min_, max_);
    }
  }
  // Reached when saturated buckets leave the sum of the tallies below the rank, since count_ keeps
  // growing.
  return max_;
}

}  // namespace enrich
