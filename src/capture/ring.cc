#include "capture/ring.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace capture {

RingLayout ringLayout(size_t budgetBytes) {
  uint32_t block = kMaxBlockSize;
  // Prefer more, smaller blocks for a small budget: a reader holding one
  // block must not leave the kernel without room.
  constexpr uint32_t kWantBlocks = 8;
  while (block > kMinBlockSize && size_t{block} * kWantBlocks > budgetBytes) block /= 2;
  size_t count = budgetBytes / block;
  if (count < kMinBlocks) count = kMinBlocks;
  // The kernel keeps the block table in one allocation; stay far below it.
  constexpr size_t kMaxBlocks = 4096;
  if (count > kMaxBlocks) count = kMaxBlocks;
  return RingLayout{block, static_cast<uint32_t>(count)};
}

base::Result<RxRing> RxRing::Attach(int fd, RingLayout layout) {
  const int version = TPACKET_V3;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
    return base::Fail(base::ErrnoError("packet version", errno));
  }
  tpacket_req3 req{};
  req.tp_block_size = layout.blockSize;
  req.tp_block_nr = layout.blockCount;
  // Frames in a v3 block have variable size; the kernel only checks that the
  // frame size divides the block and gives the frame count.
  req.tp_frame_size = kMinBlockSize / 4;
  req.tp_frame_nr = (layout.blockSize / req.tp_frame_size) * layout.blockCount;
  req.tp_retire_blk_tov = kBlockRetireMs;
  if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    return base::Fail(base::ErrnoError("ring setup", errno));
  }
  // The kernel maps every page of the ring at once: the whole budget counts
  // toward the process's memory from here on, idle or not.
  void* map = ::mmap(nullptr, layout.bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return base::Fail(base::ErrnoError("ring mapping", errno));
  return RxRing(static_cast<uint8_t*>(map), layout);
}

RxRing::RxRing(RxRing&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)),
      layout_(o.layout_),
      next_(o.next_),
      taken_(o.taken_),
      pass_(o.pass_.load()),
      lastTime_(o.lastTime_.load()) {}

RxRing& RxRing::operator=(RxRing&& o) noexcept {
  if (this != &o) {
    unmap();
    map_ = std::exchange(o.map_, nullptr);
    layout_ = o.layout_;
    next_ = o.next_;
    taken_ = o.taken_;
    pass_.store(o.pass_.load());
    lastTime_.store(o.lastTime_.load());
  }
  return *this;
}

RxRing::~RxRing() { unmap(); }

void RxRing::unmap() {
  if (map_ != nullptr) (void)::munmap(map_, layout_.bytes());
  map_ = nullptr;
}

}  // namespace capture
