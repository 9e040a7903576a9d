// A TPACKET_V3 receive ring: captured frames in blocks of memory shared with
// the kernel, one wake-up per block instead of a receive call per frame.
// Threads: owned by one reader; Next and the frames it hands out are for the
// thread that reads the socket, HandedOver is for any thread, and the ring
// must outlive them all.
#pragma once

#include <linux/if_packet.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace capture {

namespace testing {
class RingPeer;
}

// Block geometry for a memory budget.
struct RingLayout {
  uint32_t blockSize = 0;  // bytes, a power-of-two number of pages
  uint32_t blockCount = 0;
  size_t bytes() const { return size_t{blockSize} * blockCount; }
};

// The largest block used; a ring smaller than kMaxBlocks of them uses smaller
// blocks, never below kMinBlockSize.
inline constexpr uint32_t kMaxBlockSize = 256 * 1024;
// The smallest block that still holds a frame of the filter's snap length with
// its ring headers, so the ring cuts frames no shorter than the filter does.
inline constexpr uint32_t kMinBlockSize = 8192;
inline constexpr uint32_t kMinBlocks = 2;
// A partly filled block is handed over after at most two of these (the
// kernel's timer retires a block that saw no change over one whole period).
inline constexpr uint32_t kBlockRetireMs = 40;

// The layout for `budgetBytes` (rounded down to whole blocks, at least
// kMinBlocks of kMinBlockSize).
RingLayout ringLayout(size_t budgetBytes);

// The kernel writes frames straight into the mapping and hands a block over
// once it is full or its retire timer fires. Set up on a packet socket before
// it is bound (a bound socket may already have queued frames outside the
// ring); the destructor releases the mapping.
class RxRing {
 public:
  // Switches `fd` (a packet socket, not yet bound) to TPACKET_V3 and maps a
  // ring of `layout`. Errors: "packet version: %w", "ring setup: %w" or
  // "ring mapping: %w"; after the last, the socket still carries the ring
  // request and should be closed.
  [[nodiscard]] static base::Result<RxRing> Attach(int fd, RingLayout layout);

  RxRing() = default;
  RxRing(RxRing&& o) noexcept;
  RxRing& operator=(RxRing&& o) noexcept;
  RxRing(const RxRing&) = delete;
  RxRing& operator=(const RxRing&) = delete;
  ~RxRing();

  bool mapped() const { return map_ != nullptr; }
  const RingLayout& layout() const { return layout_; }
  // Frames Next has come to so far, each counted before its call to `fn`
  // (also one whose header or bytes would reach outside its block, which
  // never reaches `fn`): the
  // number to compare with the kernel's own count of frames it wrote.
  uint64_t framesTaken() const { return taken_; }

  // Whether every frame the kernel received before `t` (time since the
  // Unix epoch) has been handed to Next's `fn` and its call has returned:
  // either a later frame has reached `fn`, or the reader has given back
  // every block handed over and the block the kernel fills holds no frame
  // yet. False when it cannot tell (the reader is inside a block, or the
  // kernel's block has frames whose times are not read). Any thread; frames
  // are received in order of time, so "before" is in the kernel's order.
  bool HandedOver(std::chrono::nanoseconds t) const {
    if (map_ == nullptr) return true;
    // A frame's time goes out before its call: while that call runs, the
    // frame is not handed over yet, but every earlier one is.
    if (lastTime_.load(std::memory_order_acquire) > t.count()) return true;
    const uint64_t pass = pass_.load(std::memory_order_acquire);
    if ((pass & 1) != 0) return false;  // a block is being handed out
    const auto* b = reinterpret_cast<const tpacket_block_desc*>(
        map_ + size_t{static_cast<uint32_t>((pass / 2) % layout_.blockCount)} * layout_.blockSize);
    const uint32_t status = __atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
    const uint32_t frames = __atomic_load_n(&b->hdr.bh1.num_pkts, __ATOMIC_ACQUIRE);
    // The block after the last one given back is the kernel's own while the
    // reader keeps up; a frame received before now would be counted in it.
    const bool empty = (status & TP_STATUS_USER) == 0 && frames == 0;
    return empty && pass_.load(std::memory_order_acquire) == pass;
  }

  // If the kernel has handed over the next block, calls `fn` with each of its
  // frames in order (exactly the captured bytes, link-layer header first, and,
  // when `fn` takes a second argument, the frame's receive time since the
  // Unix epoch as std::chrono::nanoseconds),
  // gives the block back and returns true; returns false at once otherwise.
  // A frame is valid only during its call: the block is reused after. `fn`
  // returns false when its reader is ending: Next then returns at once and
  // touches neither the block nor this object again (so a ring released
  // during that call is never written).
  template <class F>
  bool Next(F&& fn) {
    return Next(std::forward<F>(fn), [](std::span<const uint8_t>, std::chrono::nanoseconds) {});
  }

  // How many frames ahead of the one handed `ahead` has seen: the time a
  // frame's early loads have is about this many frames' handling.
  static constexpr uint32_t kAhead = 2;

  // The same, and `ahead(frame, time)` sees each frame kAhead turns early:
  // just before `fn` is called for the frame kAhead places before it (the
  // block's first frames before the first call), so that a reader can start
  // the random reads a frame will need while the ones before it are
  // handled. Each frame that reaches `fn` has been given to `ahead` first,
  // the two calls in the same order; a frame given to `ahead` may never
  // reach `fn` (the reader ended in between). Only `fn` hands a frame over
  // (see HandedOver).
  template <class F, class A>
  bool Next(F&& fn, A&& ahead) {
    tpacket_block_desc* b = block(next_);
    if ((__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
      return false;
    }
    const uint32_t size = layout_.blockSize;
    const uint32_t n = b->hdr.bh1.num_pkts;
    pass_.fetch_add(1, std::memory_order_acq_rel);  // odd: inside a block
    auto* base = reinterpret_cast<uint8_t*>(b);
    // The kernel wrote these offsets; they are checked anyway so that no
    // header and no frame is read from outside the block (the last one
    // ends the mapping).
    struct View {
      bool header = false;  // the header lies inside the block
      bool bytes = false;   // and so do the frame's bytes
      bool last = true;     // no frame follows in the block
      std::span<const uint8_t> frame;
      int64_t at = 0;
    };
    auto view = [&](uint32_t off, uint32_t i) {
      View v;
      if (size - off < sizeof(tpacket3_hdr)) return v;
      v.header = true;
      const auto* h = reinterpret_cast<const tpacket3_hdr*>(base + off);
      const uint32_t step = h->tp_next_offset;
      v.last = !(step != 0 && step < size - off && i + 1 < n);
      // The frame after this one starts loading now: it is the next to be
      // looked at.
      if (step != 0 && step < size - off) {
        const uint8_t* next = base + off + step;
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
        __builtin_prefetch(next + 128);
      }
      if (h->tp_mac <= size - off && h->tp_snaplen <= size - off - h->tp_mac) {
        v.bytes = true;
        v.frame = std::span<const uint8_t>(base + off + h->tp_mac, h->tp_snaplen);
        v.at = int64_t{h->tp_sec} * 1'000'000'000 + int64_t{h->tp_nsec};
      }
      return v;
    };
    // The frames looked at and not yet handed, oldest first.
    View seen[kAhead + 1];
    uint32_t first = 0, count = 0;
    uint32_t lookOff = b->hdr.bh1.offset_to_first_pkt;
    uint32_t looked = 0;  // frames looked at
    bool lookEnd = !(n > 0 && lookOff != 0 && lookOff < size);
    for (;;) {
      while (!lookEnd && count <= kAhead) {
        View& v = seen[(first + count) % (kAhead + 1)];
        v = view(lookOff, looked);
        count++;
        looked++;
        if (v.bytes) ahead(v.frame, std::chrono::nanoseconds(v.at));
        if (!v.header || v.last) {
          lookEnd = true;
        } else {
          lookOff += reinterpret_cast<const tpacket3_hdr*>(base + lookOff)->tp_next_offset;
        }
      }
      if (count == 0) break;
      const View cur = seen[first];
      first = (first + 1) % (kAhead + 1);
      count--;
      taken_++;
      if (!cur.header) break;
      if (cur.bytes) {
        // Frames are in order of time within a ring: this one's tells that
        // every earlier one has been handed over.
        if (cur.at > lastTime_.load(std::memory_order_relaxed)) {
          lastTime_.store(cur.at, std::memory_order_release);
        }
        bool more;
        if constexpr (std::is_invocable_v<F, std::span<const uint8_t>, std::chrono::nanoseconds>) {
          // The kernel's receive time, as time since the Unix epoch.
          more = fn(cur.frame, std::chrono::nanoseconds(cur.at));
        } else {
          more = fn(cur.frame);
        }
        if (!more) return true;
      }
    }
    __atomic_store_n(&b->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next_ = (next_ + 1) % layout_.blockCount;
    pass_.fetch_add(1, std::memory_order_acq_rel);  // even: between blocks, at next_
    return true;
  }

 private:
  // Builds rings over memory laid out by hand, with no socket.
  friend class testing::RingPeer;

  RxRing(uint8_t* map, RingLayout layout) : map_(map), layout_(layout) {}
  tpacket_block_desc* block(uint32_t i) {
    return reinterpret_cast<tpacket_block_desc*>(map_ + size_t{i} * layout_.blockSize);
  }
  void unmap();

  uint8_t* map_ = nullptr;
  RingLayout layout_;
  uint32_t next_ = 0;
  uint64_t taken_ = 0;
  // Twice the blocks given back, plus one while a block is handed out: the
  // block the kernel fills is (pass_ / 2) % blockCount, as next_ is.
  std::atomic<uint64_t> pass_{0};
  // The time of the latest frame that reached `fn` (ns since the epoch).
  std::atomic<int64_t> lastTime_{0};
};

}  // namespace capture
