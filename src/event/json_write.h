// The encoder's pieces, for a hot path that writes one kind of event's JSON
// object straight from its own data instead of filling an `Event`: the same
// escapes, the same number and time texts, and the head of an object with
// the sender's stamp written once per host name and version.
//
// Such a writer must produce exactly what WriteJSON gives for the Event its
// kind's builder would fill; its tests compare the two.
//
// Threads: the functions are pure; a StampJSON is immutable once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "event/event.h"

namespace event::json {

// The longest escape of one input byte (a control as \u00XX, an invalid
// UTF-8 byte as \ufffd).
inline constexpr size_t kMaxEscapePerByte = 6;
// Bytes WriteField may store past the end of what it writes: clean text is
// copied sixteen bytes at a time.
inline constexpr size_t kOverrun = 16;
// The longest text WriteTime writes.
inline constexpr size_t kMaxTime = 32;

// Something that writes one event's JSON object itself (a hot path's
// writer): at most Bound() bytes, all of which Write may overwrite; Write
// returns the object's end. Whoever takes one (the output writer) provides
// the room and keeps nothing of it after the call.
class ObjectWriter {
 public:
  virtual size_t Bound() const = 0;
  virtual char* Write(char* at) const = 0;

 protected:
  ~ObjectWriter() = default;
};

// Copies a literal without its terminating NUL.
template <size_t N>
inline char* Lit(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

// `s` as a JSON string literal, quotes included. Room: kMaxEscapePerByte *
// s.size() + 2 bytes.
char* WriteString(char* p, std::string_view s);

// The same, faster for short clean texts: it relies on the sixteen bytes a
// std::string always has readable from data(). Room: as WriteString plus
// kOverrun.
char* WriteField(char* p, const std::string& s);

// `s`'s escaped contents without the quotes (room: kMaxEscapePerByte *
// s.size() + kOverrun), so that several texts can make one string.
char* WriteFieldBody(char* p, const std::string& s);

// Decimal digits of `v`; at most 20 bytes.
char* WriteUint(char* p, uint64_t v);

// FormatTime(t) without quotes; at most kMaxTime bytes.
char* WriteTime(char* p, Time t);

// WriteTime's text for instant after instant, mostly within the same second:
// the text up to the second is kept and only the milliseconds are written
// anew. One per thread.
class TimeText {
 public:
  char* Write(char* p, Time t);

 private:
  int64_t sec_ = 0;
  bool valid_ = false;
  char prefix_[kMaxTime] = {};  // the text up to and including the '.'
  size_t len_ = 0;
};

// The head of an event object up to and including the stamp, as WriteJSON
// writes it for an Event of one operation stamped with one host name and
// version: timestamp, type, operation, the outcome (left out when empty),
// then host_name to app_version. Everything but the instant and the outcome
// is encoded once, when the StampJSON is made.
class StampJSON {
 public:
  StampJSON(std::string_view host, std::string_view version, std::string_view operation);

  std::string_view host() const { return host_; }
  std::string_view version() const { return version_; }

  // Room WriteHead needs for this outcome.
  size_t HeadBound(const std::string& outcome) const {
    return 32 + kMaxTime + mid_.size() + tail_.size() + kMaxEscapePerByte * outcome.size() +
           kOverrun;
  }
  // Writes the head with the instant's text `time` (WriteTime's or
  // TimeText's, at most kMaxTime bytes); the caller goes on with the kind's
  // own fields (each starting with its comma) and the closing brace.
  char* WriteHead(char* p, std::string_view time, const std::string& outcome) const;

 private:
  std::string host_;
  std::string version_;
  std::string mid_;   // `","type":...,"operation":...` after the instant's text
  std::string tail_;  // `,"host_name":...` to app_version
};

}  // namespace event::json
