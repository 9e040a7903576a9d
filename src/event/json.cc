// The JSON object of one event.
//
// Every event the agent sends passes through here, so the encoder writes into
// the caller's string through a raw pointer: one resize to an upper bound per
// event, key texts as compile-time literals, plain ASCII copied eight bytes at
// a time, and only the rare special byte handled one by one. The output is
// what Go's encoding/json gives for the same record with omitempty fields.
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/gofmt.h"
#include "event/digits.h"
#include "event/emit.h"
#include "event/event.h"
#include "event/fields.h"
#include "event/json_write.h"

namespace event {
namespace json {
namespace {

#define FW_COUNT(kind, name) +1
static_assert(0 FW_EVENT_FIELDS(FW_COUNT) == 89, "every Event field has its place on the wire");
#undef FW_COUNT

// Widest value text of each kind, quotes included for strings (their
// escaped contents are bounded separately, six bytes per input byte).
constexpr size_t kMax_ALWAYS = 2;
constexpr size_t kMax_STR = 2;
constexpr size_t kMax_U16 = 5;
constexpr size_t kMax_U64 = 20;
constexpr size_t kMax_I64 = 20;
constexpr size_t kMax_OPT8 = 3;
constexpr size_t kMax_OPT32 = 10;
constexpr size_t kMax_OPT64 = 20;
constexpr size_t kMax_OPTB = 5;

// Key text `,"name":` (or `{"name":` for the first) plus its widest value,
// for every field, plus the closing brace.
#define FW_BOUND(kind, name) +(sizeof(#name) - 1 + 4 + kMax_##kind)
constexpr size_t kFixedBound = 1 FW_EVENT_FIELDS(FW_BOUND);
#undef FW_BOUND


// Bytes that leave the plain-copy path: controls, the quotation mark, the
// backslash, the three HTML-sensitive characters (so a batch can be embedded
// in a page without harm) and every non-ASCII byte, which must be checked as
// UTF-8.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; b++) t[b] = true;
  for (int b = 0x80; b < 0x100; b++) t[b] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<uint8_t>(c)] = true;
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t Load8(const char* s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}

// Nonzero when some byte of w is zero (exact as an any-test; borrows can only
// mark bytes above a byte that really is zero).
inline uint64_t HasZero(uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// True when some byte of the eight is in kSpecial.
inline bool AnySpecial(uint64_t w) {
  // High bit set, or below 0x20 (only meaningful once the high bits are
  // known clear, which the OR with w covers).
  const uint64_t ctlOrHigh = (((w - kOnes * 0x20) & ~w) | w) & kHigh;
  return (ctlOrHigh | HasZero(w ^ (kOnes * '"')) | HasZero(w ^ (kOnes * '\\')) |
          HasZero(w ^ (kOnes * '<')) | HasZero(w ^ (kOnes * '>')) | HasZero(w ^ (kOnes * '&'))) !=
         0;
}

// The escaped contents of `s`. Room: at most kMaxEscapePerByte * s.size().
char* WriteStringBody(char* p, std::string_view s) {
  const char* const d = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (;;) {
    while (i + 8 <= n) {
      const uint64_t w = Load8(d + i);
      if (AnySpecial(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
      i += 8;
    }
    while (i < n && !kSpecial[static_cast<uint8_t>(d[i])]) *p++ = d[i++];
    if (i >= n) break;

    const auto b = static_cast<uint8_t>(d[i]);
    if (b < 0x80) {
      i++;
      switch (b) {
        case '"':
          p = Lit(p, "\\\"");
          break;
        case '\\':
          p = Lit(p, "\\\\");
          break;
        case '\b':
          p = Lit(p, "\\b");
          break;
        case '\t':
          p = Lit(p, "\\t");
          break;
        case '\n':
          p = Lit(p, "\\n");
          break;
        case '\f':
          p = Lit(p, "\\f");
          break;
        case '\r':
          p = Lit(p, "\\r");
          break;
        default:  // other controls and < > &
          p = Lit(p, "\\u00");
          *p++ = base::kHexDigits[b >> 4];
          *p++ = base::kHexDigits[b & 15];
      }
      continue;
    }
    size_t len;
    const int r = base::DecodeRune(s, i, &len);
    if (r < 0) {
      // One replacement per offending byte, as Go does: the next byte is
      // looked at afresh and may start a valid sequence.
      p = Lit(p, "\\ufffd");
      i += 1;
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line terminators to JavaScript.
      p = Lit(p, "\\u202");
      *p++ = r == 0x2028 ? '8' : '9';
      i += len;
    } else {
      std::memcpy(p, d + i, len);
      p += len;
      i += len;
    }
  }
  return p;
}

#if defined(__SSE2__)
// Bit i set when byte i of v is in kSpecial. Compared as signed bytes, every
// byte from 0x80 up is below 0x20 as well as the controls.
inline unsigned SpecialMask(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

inline __m128i Load16(const char* s) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}
#endif

}  // namespace

char* WriteString(char* p, std::string_view s) {
  *p++ = '"';
  p = WriteStringBody(p, s);
  *p++ = '"';
  return p;
}

// A std::string always has sixteen readable bytes from data() on (its inline
// buffer, or a heap buffer holding more than fifteen), so a short text is
// checked and copied with one load and one store, and a long one in blocks
// whose last one ends at its end.
char* WriteFieldBody(char* p, const std::string& s) {
#if defined(__SSE2__)
  const char* const d = s.data();
  const size_t n = s.size();
  if (n <= 16) {
    const __m128i v = Load16(d);
    const unsigned live = n == 16 ? 0xffffu : (1u << n) - 1;
    if ((SpecialMask(v) & live) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      return p + n;
    }
  } else {
    size_t i = 0;
    unsigned any = 0;
    for (; i + 16 <= n; i += 16) any |= SpecialMask(Load16(d + i));
    if (i < n) any |= SpecialMask(Load16(d + n - 16));
    if (any == 0) {
      std::memcpy(p, d, n);
      return p + n;
    }
  }
#endif
  return WriteStringBody(p, s);
}

char* WriteField(char* p, const std::string& s) {
  *p++ = '"';
  p = WriteFieldBody(p, s);
  *p++ = '"';
  return p;
}

char* WriteUint(char* p, uint64_t v) {
  char buf[20];
  char* const end = buf + sizeof buf;
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, internal::kDigits2 + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    q -= 2;
    std::memcpy(q, internal::kDigits2 + 2 * v, 2);
  } else {
    *--q = static_cast<char>('0' + v);
  }
  const auto n = static_cast<size_t>(end - q);
  std::memcpy(p, q, n);
  return p + n;
}

namespace {

// Emitters per kind. The static_asserts keep the table above honest about
// each member's type.
#define FW_CHECK(name, T) \
  static_assert(std::is_same_v<decltype(Event::name), T>, #name " has another type");

#define FW_EMIT_ALWAYS(name)  \
  FW_CHECK(name, std::string) \
  p = emit::Always(p, FW_KEY(name), e.name);
#define FW_EMIT_STR(name)     \
  FW_CHECK(name, std::string) \
  p = emit::Str(p, FW_KEY(name), e.name);
#define FW_EMIT_UINT(name, T) \
  FW_CHECK(name, T)           \
  p = emit::Uint(p, FW_KEY(name), e.name);
#define FW_EMIT_U16(name) FW_EMIT_UINT(name, uint16_t)
#define FW_EMIT_U64(name) FW_EMIT_UINT(name, uint64_t)
#define FW_EMIT_I64(name) \
  FW_CHECK(name, int64_t) \
  p = emit::Int(p, FW_KEY(name), e.name);
#define FW_EMIT_OPT(name, T)       \
  FW_CHECK(name, std::optional<T>) \
  p = emit::Opt(p, FW_KEY(name), e.name);
#define FW_EMIT_OPT8(name) FW_EMIT_OPT(name, uint8_t)
#define FW_EMIT_OPT32(name) FW_EMIT_OPT(name, uint32_t)
#define FW_EMIT_OPT64(name) FW_EMIT_OPT(name, uint64_t)
#define FW_EMIT_OPTB(name)            \
  FW_CHECK(name, std::optional<bool>) \
  p = emit::OptBool(p, FW_KEY(name), e.name);
#define FW_EMIT(kind, name) FW_EMIT_##kind(name)

#define FW_STRLEN_ALWAYS(name) +e.name.size()
#define FW_STRLEN_STR(name) +e.name.size()
#define FW_STRLEN_U16(name)
#define FW_STRLEN_U64(name)
#define FW_STRLEN_I64(name)
#define FW_STRLEN_OPT8(name)
#define FW_STRLEN_OPT32(name)
#define FW_STRLEN_OPT64(name)
#define FW_STRLEN_OPTB(name)
#define FW_STRLEN(kind, name) FW_STRLEN_##kind(name)

}  // namespace
}  // namespace json

using namespace json;

void AppendJSONString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + kMaxEscapePerByte * s.size() + 2);
  char* const start = out.data() + old;
  char* const end = WriteString(start, s);
  out.resize(old + static_cast<size_t>(end - start));
}

size_t JSONBound(const Event& e) {
  const size_t strBytes = 0 FW_EVENT_FIELDS(FW_STRLEN);
  return kFixedBound + kOverrun + kMaxEscapePerByte * strBytes;
}

char* WriteJSON(char* const out, const Event& e) {
  char* p = out;
  FW_EVENT_FIELDS(FW_EMIT)
  *out = '{';  // the first key was written with a comma like the others
  *p++ = '}';
  return p;
}

void AppendJSON(std::string& out, const Event& e) {
  const size_t old = out.size();
  // One resize to a bound that no event can exceed, then plain pointer
  // writes; the unused tail is cut off at the end.
  out.resize(old + JSONBound(e));
  char* const start = out.data() + old;
  char* const end = WriteJSON(start, e);
  out.resize(old + static_cast<size_t>(end - start));
}

std::string ToJSON(const Event& e) {
  std::string s;
  AppendJSON(s, e);
  return s;
}

namespace json {

StampJSON::StampJSON(std::string_view host, std::string_view version,
                     std::string_view operation)
    : host_(host), version_(version) {
  // The fields written by the encoder's own emitters from a stamped Event,
  // so that the texts and their omissions stay the encoder's.
  Event e;
  e.Stamp(host, version, Time{});
  e.operation = operation;
  std::string buf(JSONBound(e), '\0');
  char* p = buf.data();
  *p++ = '"';  // the end of the timestamp's text
  FW_EMIT_ALWAYS(type)
  FW_EMIT_ALWAYS(operation)
  mid_.assign(buf.data(), p);
  p = buf.data();
  FW_EMIT_STR(host_name)
  FW_EMIT_STR(app_name)
  FW_EMIT_STR(source_name)
  FW_EMIT_STR(source_type)
  FW_EMIT_STR(vendor)
  FW_EMIT_STR(product)
  FW_EMIT_STR(app_version)
  tail_.assign(buf.data(), p);
}

char* StampJSON::WriteHead(char* p, std::string_view time, const std::string& outcome) const {
  p = Lit(p, "{\"timestamp\":\"");
  std::memcpy(p, time.data(), time.size());
  p += time.size();
  std::memcpy(p, mid_.data(), mid_.size());
  p += mid_.size();
  if (!outcome.empty()) {
    p = Lit(p, ",\"outcome\":");
    p = WriteField(p, outcome);
  }
  std::memcpy(p, tail_.data(), tail_.size());
  return p + tail_.size();
}

char* TimeText::Write(char* p, Time t) {
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t sec = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    sec -= 1;
  }
  if (!valid_ || sec != sec_) {
    // Written in full; all but "mmmZ" is kept for the rest of the second.
    const size_t n = static_cast<size_t>(WriteTime(prefix_, t) - prefix_);
    len_ = n - 4;
    sec_ = sec;
    valid_ = true;
  }
  std::memcpy(p, prefix_, len_);
  p += len_;
  const auto m = static_cast<unsigned>(milli);
  *p++ = static_cast<char>('0' + m / 100);
  std::memcpy(p, internal::kDigits2 + 2 * (m % 100), 2);
  p += 2;
  *p++ = 'Z';
  return p;
}

}  // namespace json

}  // namespace event
