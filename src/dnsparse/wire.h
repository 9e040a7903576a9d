// Internal to dnsparse (used by its parser, its answer walk and their tests):
// the domain-name decoder, reading through base::Cursor.
//
// Everything here is a pure function of its arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/cursor.h"
#include "base/result.h"

namespace dnsparse {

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
  // only checks the name. Gives the parser's fixed error value the name
  // fails with: ErrTooShort() when it runs past the message or `off` lies
  // outside it, ErrMalformed() for the refusals above; nullptr when the name
  // reads. The value is handed by address, so that a message's many names
  // cost their caller no error object each.
  [[nodiscard]] const base::Error* Read(size_t off, NameText* out, size_t* next);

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

// Reads one name (NameReader::Read with text), failing as Read does.
[[nodiscard]] base::Result<NameRead> readName(std::span<const uint8_t> msg, size_t off);

}  // namespace dnsparse
