// A bounds-checked reader over a byte buffer, for every wire format the agent
// decodes (DNS messages, netlink messages, captured frames).
//
// A read that would run past the end fails the cursor for good ("sticky"): it
// returns zero (or nullptr) and every later read fails too, so a run of reads
// needs one test of ok() at its end. Multi-byte loads go through memcpy, never
// a cast onto the buffer. A cursor is a small value over borrowed bytes; one
// thread uses it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace base {

class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> buf) : p_(buf.data()), n_(buf.size()) {}
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  bool ok() const { return ok_; }
  // Absolute offset of the next read from the start of the buffer.
  size_t Offset() const { return pos_; }
  size_t Size() const { return n_; }
  size_t Remaining() const { return n_ - pos_; }
  // The bytes not read yet.
  std::span<const uint8_t> Rest() const { return {p_ + pos_, n_ - pos_}; }

  // Moves to an absolute offset; one past the end is allowed (nothing left).
  void Seek(size_t off) {
    if (off > n_) ok_ = false;
    if (ok_) pos_ = off;
  }

  void Skip(size_t n) {
    if (Need(n)) pos_ += n;
  }

  // Fails the cursor: for callers that find the bytes well-formed in length
  // but wrong in content.
  void Fail() { ok_ = false; }

  // Big-endian (network order) loads.
  uint8_t U8() {
    if (!Need(1)) return 0;
    return p_[pos_++];
  }
  uint16_t U16() { return FromBig(Load<uint16_t>()); }
  uint32_t U32() { return FromBig(Load<uint32_t>()); }
  uint64_t U64() { return FromBig(Load<uint64_t>()); }

  // Host-order loads, for kernel interfaces that use the machine's order
  // (netlink headers).
  uint16_t HostU16() { return Load<uint16_t>(); }
  uint32_t HostU32() { return Load<uint32_t>(); }

  // The next n bytes, consumed; nullptr when fewer remain.
  const uint8_t* Bytes(size_t n) {
    if (!Need(n)) return nullptr;
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }

  // A cursor over the next n bytes, consumed here; an empty, failed cursor
  // when fewer remain.
  Cursor Sub(size_t n) {
    const uint8_t* r = Bytes(n);
    if (r == nullptr) {
      Cursor failed;
      failed.ok_ = false;
      return failed;
    }
    return Cursor(r, n);
  }

 private:
  bool Need(size_t n) {
    if (ok_ && n > n_ - pos_) ok_ = false;
    return ok_;
  }

  template <class T>
  T Load() {
    T v = 0;
    if (!Need(sizeof v)) return 0;
    std::memcpy(&v, p_ + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }

  template <class T>
  static T FromBig(T v) {
    if constexpr (std::endian::native == std::endian::big) {
      return v;
    } else if constexpr (sizeof v == 2) {
      return __builtin_bswap16(v);
    } else if constexpr (sizeof v == 4) {
      return __builtin_bswap32(v);
    } else {
      return __builtin_bswap64(v);
    }
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace base
