// An open-addressing index of slot numbers for a table that keeps its entries
// in a vector of its own (a slot never moves, so it can be named by number).
//
// Not synchronised: the owning table guards it with its own lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

// Linear probing over twice the table's bound, and backward-shift deletion,
// so that probe sequences stay unbroken without tombstones and a
// long-running table never degrades. Each position holds its slot's hash
// beside the slot number, so that a probe passes positions of other keys,
// and a deletion moves entries, without reading their slots (a slot is a
// cache miss of its own).
class SlotIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Room for `maxEntries` slots with at least half the positions empty,
  // which keeps probes short. Zero makes an empty index: callers test empty()
  // before any other call.
  explicit SlotIndex(size_t maxEntries) {
    if (maxEntries != 0) Reset(maxEntries);
  }

  bool empty() const { return pos_.empty(); }
  size_t Bytes() const { return pos_.capacity() * sizeof(Entry); }

  // Room for `maxEntries` slots, every position empty: the owner then puts
  // its live slots back with Insert. Lets a table start with an index sized
  // for what it holds and grow it with its slots, so that the positions it
  // touches stay few (and in the cache).
  void Reset(size_t maxEntries) {
    pos_.assign(std::bit_ceil(maxEntries * 2), Entry{});
    mask_ = pos_.size() - 1;
  }
  // Capacity in slots (half the positions).
  size_t Capacity() const { return pos_.size() / 2; }

  // The position holding the slot stored under `hash` for which
  // `match(slot)` is true, probing from `hash`; or, with *found false, the
  // empty position where it goes. `match` is asked only about slots stored
  // under the same hash.
  template <typename Match>
  size_t Find(uint32_t hash, Match&& match, bool* found) const {
    size_t p = hash & mask_;
    for (;;) {
      const Entry& e = pos_[p];
      if (e.slot == kNone) {
        *found = false;
        return p;
      }
      if (e.hash == hash && match(e.slot)) {
        *found = true;
        return p;
      }
      p = (p + 1) & mask_;
    }
  }

  uint32_t At(size_t p) const { return pos_[p].slot; }
  // Where the probe for `hash` starts, for an owner that publishes the
  // positions' memory and mask to prefetch without its lock (see
  // PositionAddress).
  const void* Data() const { return pos_.data(); }
  size_t Mask() const { return mask_; }
  static const void* PositionAddress(const void* data, size_t mask, uint32_t hash) {
    return static_cast<const uint8_t*>(data) + (hash & mask) * sizeof(Entry);
  }
  // Stores `slot`, whose hash is `hash`, at the empty position `p` (as Find
  // returned it).
  void Set(size_t p, uint32_t slot, uint32_t hash) { pos_[p] = Entry{slot, hash}; }

  // Puts `slot`, not in the index, at the first empty position from `hash`.
  void Insert(uint32_t hash, uint32_t slot) {
    size_t p = hash & mask_;
    while (pos_[p].slot != kNone) p = (p + 1) & mask_;
    pos_[p] = Entry{slot, hash};
  }

  // Empties position `p`, moving back the entries after it that would
  // otherwise be cut off from their home. Positions found before this call
  // may have changed.
  void EraseAt(size_t p) {
    size_t hole = p;
    size_t j = p;
    for (;;) {
      j = (j + 1) & mask_;
      const Entry e = pos_[j];
      if (e.slot == kNone) break;
      const size_t home = e.hash & mask_;
      // Move the entry back when its home does not lie cyclically in (hole, j].
      const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!between) {
        pos_[hole] = e;
        hole = j;
      }
    }
    pos_[hole] = Entry{};
  }

 private:
  struct Entry {
    uint32_t slot = kNone;
    uint32_t hash = 0;
  };
  std::vector<Entry> pos_;
  size_t mask_ = 0;
};

}  // namespace base
