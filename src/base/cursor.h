// A bounds-checked reader over a byte buffer, for every wire format the agent
// decodes (DNS messages, netlink messages, captured frames).
//
// A read that would run past the end fails the cursor for good ("sticky"): it
// returns zero (or nullptr), nothing remains after it, and every later read
// fails too, so a run of reads needs one test of ok() at its end. Multi-byte
// loads go through memcpy, never a cast onto the buffer. A cursor is a small
// value over borrowed bytes; one thread uses it.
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
  explicit Cursor(std::span<const uint8_t> buf) : Cursor(buf.data(), buf.size()) {}
  Cursor(const uint8_t* p, size_t n) : begin_(p), cur_(p), end_(p + n) {}

  bool ok() const { return ok_; }
  // Absolute offset of the next read from the start of the buffer.
  size_t Offset() const { return static_cast<size_t>(cur_ - begin_); }
  size_t Size() const { return static_cast<size_t>(end_ - begin_); }
  size_t Remaining() const { return static_cast<size_t>(end_ - cur_); }
  // The bytes not read yet.
  std::span<const uint8_t> Rest() const { return {cur_, Remaining()}; }

  // Moves to an absolute offset; one past the end is allowed (nothing left).
  // A failed cursor stays failed.
  void Seek(size_t off) {
    if (!ok_ || off > Size()) {
      Fail();
      return;
    }
    cur_ = begin_ + off;
  }

  void Skip(size_t n) {
    if (Need(n)) cur_ += n;
  }

  // Skips n bytes, or what remains when that is less: for optional trailing
  // padding. Never fails the cursor.
  void SkipUpTo(size_t n) { cur_ += n < Remaining() ? n : Remaining(); }

  // Fails the cursor: for callers that find the bytes well-formed in length
  // but wrong in content.
  void Fail() {
    ok_ = false;
    cur_ = end_;
  }

  // Big-endian (network order) loads.
  uint8_t U8() {
    if (!Need(1)) return 0;
    return *cur_++;
  }
  uint16_t U16() { return FromBig(Load<uint16_t>()); }
  uint32_t U32() { return FromBig(Load<uint32_t>()); }
  uint64_t U64() { return FromBig(Load<uint64_t>()); }

  // Host-order loads, for kernel interfaces that use the machine's order
  // (netlink headers).
  uint16_t HostU16() { return Load<uint16_t>(); }
  uint32_t HostU32() { return Load<uint32_t>(); }
  uint64_t HostU64() { return Load<uint64_t>(); }

  // The next n bytes, consumed; nullptr when fewer remain.
  const uint8_t* Bytes(size_t n) {
    if (!Need(n)) return nullptr;
    const uint8_t* r = cur_;
    cur_ += n;
    return r;
  }

  // A cursor over the next n bytes, consumed here; an empty, failed cursor
  // when fewer remain.
  Cursor Sub(size_t n) {
    Cursor sub;
    const uint8_t* r = Bytes(n);
    if (r == nullptr) {
      sub.Fail();
    } else {
      sub = Cursor(r, n);
    }
    return sub;
  }

 private:
  // A failed cursor has nothing left, so one comparison covers both "too
  // short" and "failed earlier" for any read of at least one byte (an empty
  // read of a failed cursor yields nothing and leaves it failed).
  bool Need(size_t n) {
    if (n > Remaining()) {
      Fail();
      return false;
    }
    return true;
  }

  template <class T>
  T Load() {
    T v = 0;
    if (!Need(sizeof v)) return 0;
    std::memcpy(&v, cur_, sizeof v);
    cur_ += sizeof v;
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

  const uint8_t* begin_ = nullptr;
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool ok_ = true;
};

}  // namespace base
