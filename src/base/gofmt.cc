/*
 * Renders strings in Go's quoted and list forms. Quote walks its input one DecodeRune result at a
 * time and writes either an escape or the original bytes, so malformed UTF-8 costs one escaped
 * byte and decoding resumes at the next. Join supplies the separated text that JoinList puts in
 * brackets.
 */
#include "base/gofmt.h"

#include <cstdint>

#include "base/ascii.h"

namespace base {
namespace {

// Runes Go's unicode.IsPrint rejects beyond the ASCII controls: the C1
// controls, the separators other than the ASCII space, the format characters,
// private use and the noncharacters. Unassigned code points are printed as
// they are (keeping a full table of them is not worth it for log texts).
bool IsPrintRune(int r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  struct Range {
    int lo, hi;
  };
  // Both ends are inclusive: 0xa0, the no-break space, is rejected while 0xa1 prints.
  static constexpr Range kNot[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},   {0xfffe, 0xffff},   {0xf0000, 0x10ffff},
  };
  for (const auto& g : kNot) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

}  // namespace

// Needs i < s.size(), since the first byte is read without a check.
int DecodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return b0;
  size_t n;
  int r;
  int min;
  // 0xc0 and 0xc1 could only begin overlong forms, so two-byte leads start at 0xc2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; k++) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return -1;
    // Each continuation byte adds six bits: 0xc3 0xa9 starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xe9.
    r = (r << 6) | (b & 0x3f);
  }
  // min catches overlong forms that the lead byte lets through: 0xe0 0x80 0x80 decodes to 0, below
  // 0x800.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return -1;
  *len = n;
  return r;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const int r = DecodeRune(s, i, &n);
    if (r < 0) {
      const auto b = static_cast<uint8_t>(s[i]);
      out.append("\\x");
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 15]);
      i += 1;
      continue;
    }
    // Tested before IsPrintRune, which accepts both characters and would let them out unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out.append("\\x");
            out.push_back(kHexDigits[r >> 4]);
            out.push_back(kHexDigits[r & 15]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexDigits[(r >> sh) & 15]);
          } else {
            out.append("\\U");
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHexDigits[(r >> sh) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    // Skipped for the first item, so a single item gets no separator.
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out(1, '[');
  out.append(Join(items, " "));
  out.push_back(']');
  return out;
}

}  // namespace base
