// A TPACKET_V3 receive ring: captured frames in blocks of memory shared with
// the kernel, one wake-up per block instead of a receive call per frame.
// Threads: owned by one reader; Next and the frames it hands out are for the
// thread that reads the socket, and the ring must outlive that thread.
#pragma once

#include <linux/if_packet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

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
    tpacket_block_desc* b = block(next_);
    if ((__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
      return false;
    }
    const uint32_t size = layout_.blockSize;
    const uint32_t n = b->hdr.bh1.num_pkts;
    auto* base = reinterpret_cast<uint8_t*>(b);
    uint32_t off = b->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = 0; i < n && off != 0 && off < size; i++) {
      taken_++;
      // The kernel wrote these offsets; they are checked anyway so that no
      // header and no frame is read from outside the block (the last one
      // ends the mapping).
      if (size - off < sizeof(tpacket3_hdr)) break;
      const auto* h = reinterpret_cast<const tpacket3_hdr*>(base + off);
      const uint32_t step = h->tp_next_offset;
      // The next frame's header and first bytes start loading while this
      // one is handled.
      if (step != 0 && step < size - off) {
        const uint8_t* next = base + off + step;
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
        __builtin_prefetch(next + 128);
      }
      if (h->tp_mac <= size - off && h->tp_snaplen <= size - off - h->tp_mac) {
        const std::span<const uint8_t> frame(base + off + h->tp_mac, h->tp_snaplen);
        bool more;
        if constexpr (std::is_invocable_v<F, std::span<const uint8_t>, std::chrono::nanoseconds>) {
          // The kernel's receive time, as time since the Unix epoch.
          more = fn(frame, std::chrono::nanoseconds(int64_t{h->tp_sec} * 1'000'000'000 +
                                                    int64_t{h->tp_nsec}));
        } else {
          more = fn(frame);
        }
        if (!more) return true;
      }
      if (step == 0) break;
      off += step;
    }
    __atomic_store_n(&b->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next_ = (next_ + 1) % layout_.blockCount;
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
};

}  // namespace capture
