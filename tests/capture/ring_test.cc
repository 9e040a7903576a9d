// The ring reader over blocks laid out by hand: whatever offsets a block
// holds, no frame header or frame is read from outside the block.
#include "capture/ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace capture::testing {

class RingPeer {
 public:
  static RxRing Over(uint8_t* map, RingLayout layout) { return RxRing(map, layout); }
};

}  // namespace capture::testing

namespace capture {
namespace {

constexpr uint32_t kBlock = kMinBlockSize;
constexpr uint32_t kBlocks = 2;

// A ring of two blocks followed by a page that faults when touched, so that
// a read past the last block ends the test instead of passing unseen.
class HandMadeRing {
 public:
  HandMadeRing() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, kBlock * kBlocks + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    map_ = static_cast<uint8_t*>(p);
    guard_ = map_ + kBlock * kBlocks;
    EXPECT_EQ(::mprotect(guard_, page, PROT_NONE), 0);
    guardSize_ = page;
    ring_ = testing::RingPeer::Over(map_, RingLayout{kBlock, kBlocks});
  }
  ~HandMadeRing() {
    ring_ = RxRing();  // unmaps the blocks
    ::munmap(guard_, guardSize_);
  }

  uint8_t* block(uint32_t i) { return map_ + size_t{i} * kBlock; }
  // Marks block `i` as handed over with `n` frames, the first at `first`.
  void handOver(uint32_t i, uint32_t n, uint32_t first) {
    auto* b = reinterpret_cast<tpacket_block_desc*>(block(i));
    b->hdr.bh1.num_pkts = n;
    b->hdr.bh1.offset_to_first_pkt = first;
    b->hdr.bh1.block_status = TP_STATUS_USER;
  }
  // Writes the fields of a frame header at `off` in block `i` that fit in
  // the block, as a kernel writing past its own block would leave them.
  void frame(uint32_t i, uint32_t off, uint32_t next, uint16_t mac, uint32_t snaplen,
             const std::string& bytes = "", uint32_t nsec = 0) {
    tpacket3_hdr h{};
    h.tp_nsec = nsec;
    h.tp_next_offset = next;
    h.tp_mac = mac;
    h.tp_snaplen = snaplen;
    const size_t room = kBlock - off;
    std::memcpy(block(i) + off, &h, std::min(sizeof h, room));
    if (!bytes.empty()) std::memcpy(block(i) + off + mac, bytes.data(), bytes.size());
  }
  RxRing& ring() { return ring_; }

 private:
  uint8_t* map_ = nullptr;
  uint8_t* guard_ = nullptr;
  size_t guardSize_ = 0;
  RxRing ring_;
};

TEST(RxRingBounds, FramesAndHeadersStayInsideTheirBlock) {
  constexpr uint32_t kHdr = sizeof(tpacket3_hdr);
  constexpr uint32_t kFirst = sizeof(tpacket_block_desc) + 16;
  struct Frame {
    uint32_t off, next;
    uint16_t mac;
    uint32_t snaplen;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;  // in the ring's last block
    uint32_t count;             // the block's frame count
    std::vector<std::string> want;
  } kCases[] = {
      {"one frame", {{kFirst, 0, 64, 5, "hello"}}, 1, {"hello"}},
      {"two frames", {{kFirst, 256, 64, 3, "one"}, {kFirst + 256, 0, 64, 3, "two"}}, 2,
       {"one", "two"}},
      // The header's first fields sit at the block's end, the rest past it.
      {"header cut by the block's end", {{kBlock - 16, 0, 0, 8}}, 1, {}},
      {"header one byte short", {{kBlock - kHdr + 1, 0, 0, 0}}, 1, {}},
      {"next header cut by the block's end",
       {{kFirst, kBlock - kHdr / 2 - kFirst, 64, 3, "one"}, {kBlock - kHdr / 2, 0, 0, 4}}, 2,
       {"one"}},
      {"header and frame that just fit", {{kBlock - kHdr - 4, 0, kHdr, 4, "tail"}}, 1, {"tail"}},
      {"frame past the block's end", {{kFirst, 0, 64, kBlock}}, 1, {}},
      {"frame start past the block's end", {{kFirst, 0, 65535, 1}}, 1, {}},
  };
  for (const Case& c : kCases) {
    // Read plainly, and with every frame also looked at ahead: the same
    // frames either way, and those looked at ahead are the ones handed.
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", looked at ahead" : ""));
      HandMadeRing r;
      // The first block is empty, so the frames sit in the last one, right
      // before the page that faults.
      r.handOver(0, 0, 0);
      for (const Frame& f : c.frames) r.frame(1, f.off, f.next, f.mac, f.snaplen, f.bytes);
      r.handOver(1, c.count, c.frames.front().off);
      std::vector<std::string> got, early;
      auto collect = [&](std::span<const uint8_t> f) {
        got.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
        return true;
      };
      auto look = [&](std::span<const uint8_t> f, std::chrono::nanoseconds) {
        early.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
      };
      for (int i = 0; i < 2; i++) ASSERT_TRUE(ahead ? r.ring().Next(collect, look) : r.ring().Next(collect));
      EXPECT_EQ(got, c.want);
      if (ahead) {
        EXPECT_EQ(early, c.want);
      }
      // Every frame the block claims is counted, delivered or not, so that
      // the count still meets the kernel's.
      EXPECT_EQ(r.ring().framesTaken(), c.count);
      // Both blocks went back to the kernel.
      EXPECT_FALSE(r.ring().Next(collect));
    }
  }
}

// A frame is looked at kAhead turns early: just before the frame that many
// places before it is handed over, never after its own turn; a reader that
// stops leaves the rest of the block unseen by either.
TEST(RxRingAhead, EachFrameIsLookedAtBeforeItsTurn) {
  static_assert(RxRing::kAhead == 2, "the cases below look two frames ahead");
  constexpr uint32_t kFirst = sizeof(tpacket_block_desc) + 16;
  struct Case {
    const char* name;
    int stopAt;  // the handed frame after which the reader stops; -1: none
    std::vector<std::string> want;
  } kCases[] = {
      {"whole block", -1,
       {"ahead a", "ahead b", "ahead c", "hand a", "ahead d", "hand b", "hand c", "hand d"}},
      {"reader stops at the first frame", 0, {"ahead a", "ahead b", "ahead c", "hand a"}},
      {"reader stops at the second frame", 1,
       {"ahead a", "ahead b", "ahead c", "hand a", "ahead d", "hand b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HandMadeRing r;
    const char* names[] = {"a", "b", "c", "d"};
    for (uint32_t i = 0; i < 4; i++) {
      r.frame(0, kFirst + 256 * i, i < 3 ? 256 : 0, 64, 1, names[i], 10 * (i + 1));
    }
    r.handOver(0, 4, kFirst);
    std::vector<std::string> seen;
    int handed = 0;
    // Looking at a frame hands nothing over: while a frame is looked at, the
    // ring still tells that the one kAhead places before it is not.
    std::vector<bool> overWhileLooking;
    auto hand = [&](std::span<const uint8_t> f, std::chrono::nanoseconds) {
      seen.push_back("hand " + std::string(reinterpret_cast<const char*>(f.data()), f.size()));
      return c.stopAt < 0 || handed++ < c.stopAt;
    };
    auto look = [&](std::span<const uint8_t> f, std::chrono::nanoseconds t) {
      seen.push_back("ahead " + std::string(reinterpret_cast<const char*>(f.data()), f.size()));
      const int64_t before = t.count() - 10 * RxRing::kAhead;
      if (before > 0) {
        overWhileLooking.push_back(r.ring().HandedOver(std::chrono::nanoseconds(before + 1)));
      }
    };
    ASSERT_TRUE(r.ring().Next(hand, look));
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(overWhileLooking, std::vector<bool>(overWhileLooking.size(), false));
  }
}

}  // namespace
}  // namespace capture
