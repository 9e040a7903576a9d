// Internal to dnsparse (used by its tests too): the bounds-checked reader over
// a message and the domain-name decoder.
//
// Everything here is a pure function of its arguments; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/result.h"

namespace dnsparse {

// Reads big-endian fields from a byte buffer without ever stepping outside it.
// A read that would run past the end fails the cursor for good ("sticky"): it
// returns zero and every later read fails too, so a sequence of reads needs
// only one test of ok() at its end.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> buf) : p_(buf.data()), n_(buf.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t size() const { return n_; }

  // Moves to an absolute offset; one past the end is allowed (nothing left).
  void Seek(size_t off) {
    if (off > n_) ok_ = false;
    if (ok_) pos_ = off;
  }

  uint8_t U8() {
    if (!Need(1)) return 0;
    return p_[pos_++];
  }

  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v;
    std::memcpy(&v, p_ + pos_, 2);
    pos_ += 2;
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
    return v;
  }

  void Skip(size_t n) {
    if (Need(n)) pos_ += n;
  }

  // The next n bytes, consumed; nullptr when fewer remain.
  const uint8_t* Bytes(size_t n) {
    if (!Need(n)) return nullptr;
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }

 private:
  bool Need(size_t n) {
    if (ok_ && n > n_ - pos_) ok_ = false;
    return ok_;
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Why a name could not be read; the answer walk only needs "not kNone", so the
// hot path never builds an error text.
enum class NameFault : uint8_t { kNone, kTooShort, kMalformed };

// Text of one decoded name. 255 bytes of labels and length bytes make at most
// 254 characters (one dot fewer than labels), so the buffer never overflows
// and the name costs no allocation until the caller copies it out.
struct NameText {
  char data[256];
  size_t len = 0;
};

// Decodes domain names of one message. Refuses pointers that do not point
// strictly backwards, more than 16 pointers in one name, label types 01 and 10,
// and more than 255 bytes of labels and length bytes.
//
// Answer owners nearly always point at the question's name, so the reader
// remembers the first name it read whole and, when only checking a later name,
// finishes at a pointer to it from the remembered length and pointer count
// instead of walking it again. One reader serves one message on one thread.
class NameReader {
 public:
  explicit NameReader(std::span<const uint8_t> msg) : msg_(msg) {}

  // Decodes the name whose encoding starts at `off` and stores in *next the
  // offset just after that encoding (after the first compression pointer if
  // there is one). With `out` set, writes the name's text there (labels joined
  // by dots, ASCII upper case lowered, nothing escaped); with `out` null it
  // only checks the name.
  NameFault Read(size_t off, NameText* out, size_t* next);

 private:
  std::span<const uint8_t> msg_;
  bool known_ = false;
  size_t knownOff_ = 0;
  size_t knownLen_ = 0;
  size_t knownPointers_ = 0;
};

struct NameRead {
  std::string text;
  size_t next = 0;
};

// Reads one name (NameReader::Read with text) and gives the fixed error
// values: "dnsparse: message too short" when the name runs past the message or
// `off` lies outside it, "dnsparse: malformed message" for the refusals above.
[[nodiscard]] base::Result<NameRead> readName(std::span<const uint8_t> msg, size_t off);

}  // namespace dnsparse
