// The encoder's field emitters, one per kind of field in fields.h: a field's
// key and value as WriteJSON writes them, or nothing where its kind leaves
// the field out; and each field's place on the wire, for writers that must
// keep it. Private to the event library; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "event/fields.h"
#include "event/json_write.h"

namespace event::json::emit {

// The emitters are forced inline: WriteJSON calls one per field, and a call
// each, past the inliner's budget for so large a function, costs the
// encoder a few percent.

// The key text of a field, with the comma that precedes every field but the
// first (whose comma the object's brace overwrites).
#define FW_KEY(name) ",\"" #name "\":"

// Every field's place on the wire, in the order of fields.h.
#define FW_FIELD_PLACE(kind, name) name,
enum class Place : int { FW_EVENT_FIELDS(FW_FIELD_PLACE) };
#undef FW_FIELD_PLACE

[[gnu::always_inline]] inline char* WriteInt(char* p, int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return WriteUint(p, 0 - static_cast<uint64_t>(v));
  }
  return WriteUint(p, static_cast<uint64_t>(v));
}

// ALWAYS
template <size_t N>
[[gnu::always_inline]] inline char* Always(char* p, const char (&key)[N], const std::string& v) {
  p = Lit(p, key);
  return WriteField(p, v);
}

// STR
template <size_t N>
[[gnu::always_inline]] inline char* Str(char* p, const char (&key)[N], const std::string& v) {
  if (!v.empty()) {
    p = Lit(p, key);
    p = WriteField(p, v);
  }
  return p;
}

// U16, U64
template <size_t N, class T>
[[gnu::always_inline]] inline char* Uint(char* p, const char (&key)[N], T v) {
  if (v != 0) {
    p = Lit(p, key);
    p = WriteUint(p, v);
  }
  return p;
}

// I64
template <size_t N>
[[gnu::always_inline]] inline char* Int(char* p, const char (&key)[N], int64_t v) {
  if (v != 0) {
    p = Lit(p, key);
    p = WriteInt(p, v);
  }
  return p;
}

// OPT8, OPT32, OPT64
template <size_t N, class T>
[[gnu::always_inline]] inline char* Opt(char* p, const char (&key)[N], const std::optional<T>& v) {
  if (v.has_value()) {
    p = Lit(p, key);
    p = WriteUint(p, *v);
  }
  return p;
}

// OPTB
template <size_t N>
[[gnu::always_inline]] inline char* OptBool(char* p, const char (&key)[N], const std::optional<bool>& v) {
  if (v.has_value()) {
    p = Lit(p, key);
    p = *v ? Lit(p, "true") : Lit(p, "false");
  }
  return p;
}

}  // namespace event::json::emit
