#include "net/ip.h"

#include <cstring>

#include "base/ascii.h"
#include "base/cursor.h"
#include "base/gofmt.h"

namespace net {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

base::Error AddrError(std::string_view s, std::string_view why) {
  return base::Error("ParseAddr(" + base::Quote(s) + "): " + std::string(why));
}

// Strict dotted decimal: four parts, 0-255, no leading zeros, no blanks.
bool ParseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    const size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked at each digit, so `v` never exceeds 2559 however long the digit run is.
      if (v > 255) return false;
      i++;
    }
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

// RFC 4291 text forms: up to eight groups of 1-4 hex digits, one "::", an
// optional trailing dotted IPv4 part.
bool ParseV6(std::string_view s, uint8_t out[16]) {
  // Groups are written from the front without a gap; `ellipsis` remembers the byte offset at which
  // "::" stood, or -1, and the end of the function opens the gap there.
  std::memset(out, 0, 16);
  int ellipsis = -1;
  size_t i = 0;
  int n = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && base::HexValue(s[j]) >= 0) {
      v = (v << 4) | base::HexValue(s[j]);
      j++;
      if (j - i > 4) return false;
    }
    if (j == i) return false;
    if (j < s.size() && s[j] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (n > 12) return false;
      uint8_t v4[4];
      // The digits just scanned as hex are read again as decimal from `i`. ParseV4 must use up the
      // rest of the string, so the dotted part can only be last.
      if (!ParseV4(s.substr(i), v4)) return false;
      std::memcpy(out + n, v4, 4);
      n += 4;
      i = s.size();
      break;
    }
    if (n >= 16) return false;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      i++;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    // "1::2" leaves n = 4 and ellipsis = 2: the 2 tail bytes move to offset 14 and the 12 bytes
    // from offset 2 are zeroed. The ranges can overlap when the gap is short, hence memmove.
    const int tail = n - ellipsis;
    std::memmove(out + 16 - tail, out + ellipsis, static_cast<size_t>(tail));
    std::memset(out + ellipsis, 0, static_cast<size_t>(16 - n));
  } else if (ellipsis >= 0 && ellipsis != 16) {
    // "::" must stand for at least one group.
    return false;
  } else if (ellipsis == 16) {
    return false;
  }
  return true;
}

// Dotted decimal into a small stack buffer, appended once: this runs for
// every captured A record and every flow address.
void AppendV4(std::string& out, const uint8_t* b) {
  char buf[16];
  int n = 0;
  for (int k = 0; k < 4; k++) {
    if (k) buf[n++] = '.';
    const unsigned v = b[k];
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so the middle 0 of 105 is still written.
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  return FromV4Bytes(x);
}

IPAddr IPAddr::FromV4Bytes(const uint8_t* b4) {
  IPAddr r;
  r.family_ = Family::kV4;
  std::memcpy(r.b_.data(), b4, 4);
  return r;
}

void IPAddr::AssignV4Bytes(const uint8_t* b4) {
  family_ = Family::kV4;
  std::memcpy(b_.data(), b4, 4);
  std::memset(b_.data() + 4, 0, 12);
  zone_.clear();
}

void IPAddr::AssignV6BytesUnmapped(const uint8_t* b16) {
  if (std::memcmp(b16, kMappedPrefix, 12) == 0) return AssignV4Bytes(b16 + 12);
  family_ = Family::kV6;
  std::memcpy(b_.data(), b16, 16);
  zone_.clear();
}

IPAddr IPAddr::FromV6Bytes(const uint8_t* b16, std::string_view zone) {
  IPAddr r;
  r.family_ = Family::kV6;
  std::memcpy(r.b_.data(), b16, 16);
  r.zone_.assign(zone);
  return r;
}

base::Result<IPAddr> IPAddr::Parse(std::string_view s) {
  if (s.empty()) return base::Fail(AddrError(s, "unable to parse IP"));
  if (s.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!ParseV4(s, b)) return base::Fail(AddrError(s, "unable to parse IP"));
    return FromV4Bytes(b);
  }
  std::string_view body = s;
  std::string_view zone;
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    body = s.substr(0, pct);
    zone = s.substr(pct + 1);
    if (zone.empty()) return base::Fail(AddrError(s, "zone must be a non-empty string"));
  }
  uint8_t b[16];
  if (!ParseV6(body, b)) return base::Fail(AddrError(s, "unable to parse IP"));
  return FromV6Bytes(b, zone);
}

bool IPAddr::Is4In6() const { return Is6() && std::memcmp(b_.data(), kMappedPrefix, 12) == 0; }

// Returns other addresses unchanged. The mapped case loses its zone, as FromV4Bytes sets none.
IPAddr IPAddr::Unmap() const {
  if (Is4In6()) return FromV4Bytes(b_.data() + 12);
  return *this;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; i++) {
      if (b_[i]) return false;
    }
    return b_[15] == 1;
  }
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (!valid()) return false;
  for (size_t i = 0; i < size(); i++) {
    if (b_[i]) return false;
  }
  return true;
}

uint32_t IPAddr::V4Uint() const {
  if (!Is4()) return 0;
  return base::Cursor(b_.data(), 4).U32();
}

void IPAddr::AppendTo(std::string& out) const {
  if (Is4()) {
    AppendV4(out, b_.data());
    return;
  }
  if (!Is6()) {
    out.append("invalid IP");
    return;
  }
  if (Is4In6()) {
    out.append("::ffff:");
    AppendV4(out, b_.data() + 12);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
    // RFC 5952 4.2: the longest run of two or more zero groups becomes "::",
    // the first one when two runs tie; a single zero group stays "0".
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) j++;
      if (j - i > bestLen) best = i, bestLen = j - i;
      i = j;
    }
    if (bestLen < 2) best = -1;
    for (int i = 0; i < 8; i++) {
      // For 2001:db8::1 the run is best = 2, bestLen = 5: "::" is written at group 2, the loop
      // resumes at 7, and the colon there is left out because "::" already supplied it. With best
      // = -1, best + bestLen is at most 0, so no colon is lost.
      if (i == best) {
        out.append("::");
        i += bestLen - 1;
        continue;
      }
      if (i > 0 && i != best + bestLen) out.push_back(':');
      bool lead = true;
      // Walks the four hex digits from the top and skips leading zeros; the last digit is written
      // even when 0, so a zero group prints as "0".
      for (int sh = 12; sh >= 0; sh -= 4) {
        const int d = (g[i] >> sh) & 15;
        if (lead && d == 0 && sh != 0) continue;
        lead = false;
        out.push_back(base::kHexDigits[d]);
      }
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out.append(zone_);
  }
}

std::string IPAddr::String() const {
  std::string s;
  s.reserve(Is6() ? 40 : 16);
  AppendTo(s);
  return s;
}

// The bytes are in network order, so memcmp gives numeric order within a family. The zone breaks
// ties, which keeps this consistent with operator==.
std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (family_ != o.family_) return static_cast<int>(family_) <=> static_cast<int>(o.family_);
  const int c = std::memcmp(b_.data(), o.b_.data(), size());
  if (c != 0) return c <=> 0;
  return zone_ <=> o.zone_;
}

bool IPAddr::operator==(const IPAddr& o) const {
  return family_ == o.family_ && std::memcmp(b_.data(), o.b_.data(), size()) == 0 &&
         zone_ == o.zone_;
}

size_t IPAddr::Hash() const {
  // FNV-1a over family, bytes and zone: cheap and good enough for the
  // aggregator's and the local-address set's tables.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // Mixes the same fields operator== compares, so equal addresses hash equally.
  mix(static_cast<uint8_t>(family_));
  for (size_t i = 0; i < size(); i++) mix(b_[i]);
  for (char c : zone_) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h ^ (h >> 29));
}

// Does not check `bits` itself; Parse tests it against BitLen before building a Prefix.
Prefix::Prefix(const IPAddr& addr, int bits) : bits_(bits) {
  uint8_t b[16] = {};
  const size_t n = addr.size();
  std::memcpy(b, addr.bytes(), n);
  for (size_t i = 0; i < n; i++) {
    const int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  addr_ = addr.Is4() ? IPAddr::FromV4Bytes(b) : IPAddr::FromV6Bytes(b);
}

base::Result<Prefix> Prefix::Parse(std::string_view s) {
  auto fail = [&](std::string why) {
    return base::Fail("ParsePrefix(" + base::Quote(s) + "): " + why);
  };
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  const std::string_view as = s.substr(0, slash);
  const std::string_view bs = s.substr(slash + 1);
  auto a = IPAddr::Parse(as);
  if (!a) return fail(a.error().msg);
  if (!a->zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  int bits = 0;
  bool ok = !bs.empty() && bs.size() <= 3 && !(bs.size() > 1 && bs[0] == '0');
  for (char c : bs) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > a->BitLen()) return fail("bad bits after slash: " + base::Quote(bs));
  return Prefix(*a, bits);
}

bool Prefix::Contains(const IPAddr& a) const {
  if (!valid() || a.family() != addr_.family()) return false;
  if (a.Is6() && !a.zone().empty()) return false;
  const uint8_t* x = a.bytes();
  const uint8_t* p = addr_.bytes();
  int bits = bits_;
  for (size_t i = 0; bits > 0; i++, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != p[i]) return false;
  }
  return true;
}

std::string Prefix::String() const {
  std::string s = addr_.String();
  s.push_back('/');
  s.append(std::to_string(bits_));
  return s;
}

}  // namespace net
