#include "enrich/dns_answers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/ascii.h"
#include "dnsparse/wire.h"

namespace enrich {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

constexpr size_t kNoOffset = SIZE_MAX;
// Most bytes of labels and length bytes in a name (the final zero aside).
constexpr size_t kMaxNameBytes = 255;

// The length of the name encoding at `off` (labels and the final zero) when
// it is labels only, with no compression pointer and within the limits the
// name reader sets; zero otherwise. One pointer to such a name spells the
// same name, and is as valid, without being decoded again; and its text is
// its bytes with each length byte after the first read as a dot.
size_t PlainNameLen(std::span<const uint8_t> msg, size_t off) {
  for (size_t p = off; p < msg.size();) {
    const uint8_t len = msg[p];
    if (len == 0) return p - off <= kMaxNameBytes ? p - off + 1 : 0;
    if ((len & 0xC0) != 0) return 0;
    p += size_t{len} + 1;
  }
  return 0;
}

// Text length of a plain encoding of `n` bytes: one dot fewer than labels.
size_t PlainTextLen(size_t n) { return n <= 1 ? 0 : n - 2; }

// True when the plain encoding `enc` reads as `text`, as the name reader
// spells names (labels joined by dots, ASCII lowered, nothing escaped).
// `text` must be as long as the encoding's text.
bool PlainSpells(const uint8_t* enc, std::string_view text) {
  size_t t = 0;
  for (size_t p = 0; enc[p] != 0;) {
    const size_t len = enc[p++];
    if (t != 0 && text[t++] != '.') return false;
    for (size_t i = 0; i < len; i++) {
      if (base::ToLower(static_cast<char>(enc[p + i])) != text[t++]) return false;
    }
    p += len;
  }
  return true;
}

// True when the plain encodings `a` and `b`, both `n` bytes long, read as
// the same text: byte by byte, each length byte after the first read as a
// dot (a label may hold a dot itself, so the bytes may differ where the
// texts do not).
bool PlainEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t nextA = size_t{a[0]} + 1, nextB = size_t{b[0]} + 1;
  for (size_t i = 1; i + 1 < n; i++) {
    char ca, cb;
    if (i == nextA) {
      ca = '.';
      nextA += size_t{a[i]} + 1;
    } else {
      ca = base::ToLower(static_cast<char>(a[i]));
    }
    if (i == nextB) {
      cb = '.';
      nextB += size_t{b[i]} + 1;
    } else {
      cb = base::ToLower(static_cast<char>(b[i]));
    }
    if (ca != cb) return false;
  }
  return true;
}

// A name of the answer section: a text, or a plain encoding kept by where
// it starts. Most names are plain, and comparing those needs no text at all.
// Plain members only, so that an array of them costs nothing to declare.
struct NameRef {
  const char* text;  // the text (len characters) when at is kNoOffset
  size_t at;         // start of a plain encoding, or kNoOffset
  size_t len;        // text length
  std::string_view view() const { return {text, len}; }
};

bool Same(const uint8_t* msg, const NameRef& a, const NameRef& b) {
  if (a.len != b.len) return false;
  if (a.at != kNoOffset && b.at != kNoOffset) {
    return a.at == b.at || PlainEqual(msg + a.at, msg + b.at, a.len + 2);
  }
  if (a.at != kNoOffset) return PlainSpells(msg + a.at, b.view());
  if (b.at != kNoOffset) return PlainSpells(msg + b.at, a.view());
  return a.view() == b.view();
}

// One name of the chain from the question, with the smallest TTL on the way
// from the question.
struct ChainName {
  NameRef name;
  uint32_t ttl;
};

}  // namespace

std::vector<AddressAnswer> Answers::Addrs() const {
  std::vector<AddressAnswer> v;
  v.reserve(count_);
  for (const KeyedAnswer& k : Keys()) v.push_back({k.Addr.ToIPAddr(), k.TTL});
  return v;
}

void WalkAnswers(std::span<const uint8_t> payload, const dnsparse::Message& m, Answers& out) {
  out.count_ = 0;
  out.chainLen_ = 1;
  if (!m.Response || m.AnswerCount == 0 || m.AnswersAt > payload.size()) return;
  const uint8_t* const msg = payload.data();
  const size_t size = payload.size();

  // The chain's first name is the question, kept as the parser spelled it
  // (as the reader below spells every name it reads) and, when plain, by
  // where it starts too. Targets read through a pointer keep their texts in
  // out.texts_, one per chain name after the first; the first is the
  // owner's.
  // Only the names up to chainLen are ever read; none is set before use.
  std::array<ChainName, kMaxChainNames> chain;
  constexpr size_t kQuestionAt = 12;
  chain[0] = ChainName{NameRef{m.Question.data(), kNoOffset, m.Question.size()},
                       std::numeric_limits<uint32_t>::max()};
  // Servers compress nearly every owner into one pointer to the question or
  // to the CNAME target before it, and such an owner is known by that offset
  // alone. Whether the question is plain is found out when first needed.
  constexpr size_t kUnknown = kNoOffset - 1;
  size_t questionAt = kUnknown;
  size_t chainLen = 1;
  const auto pointedAt = [&](size_t j) {
    if (j != 0) return chain[j].name.at;
    if (questionAt == kUnknown) {
      questionAt = PlainNameLen(payload, kQuestionAt) != 0 ? kQuestionAt : kNoOffset;
    }
    return questionAt;
  };

  // The name at `off`: plain, else read as text into `buf`, with the offset
  // just after its encoding in *next. False when the reader refuses it.
  dnsparse::NameReader names(payload);
  const auto readName = [&](size_t off, dnsparse::NameText& buf, NameRef& ref, size_t* next) {
    if (const size_t n = PlainNameLen(payload, off); n != 0) {
      ref = NameRef{nullptr, off, PlainTextLen(n)};
      *next = off + n;
      return true;
    }
    if (names.Read(off, &buf, next) != dnsparse::NameFault::kNone) return false;
    ref = NameRef{buf.data, kNoOffset, buf.len};
    return true;
  };

  const size_t records = std::min<size_t>(m.AnswerCount, dnsparse::kMaxRecordsWalked);
  // Answers nearly always list the chain in order, so one pass suffices; a
  // pass that added a chain name after skipping a record it might have
  // matched is repeated (at most once per chain name).
  for (size_t pass = 0; pass < kMaxChainNames; pass++) {
    out.count_ = 0;
    bool skippedCandidate = false;
    bool grewAfterSkip = false;
    size_t at = m.AnswersAt;
    dnsparse::NameText& ownerText = out.texts_[0];
    NameRef owner{};
    for (size_t i = 0; i < records; i++) {
      size_t ownerAt = chainLen;
      size_t next = at + 2;
      if (at + 1 < size && (msg[at] & 0xC0) == 0xC0) {
        // Strictly backwards, as the reader requires of every pointer.
        const size_t target = (size_t{msg[at] & 0x3Fu} << 8) | msg[at + 1];
        if (target < at) {
          for (size_t j = 0; j < chainLen; j++) {
            if (pointedAt(j) == target) {
              ownerAt = j;
              break;
            }
          }
        }
      }
      if (ownerAt == chainLen && !readName(at, ownerText, owner, &next)) break;
      // Type, class, TTL and data length: ten bytes, then the data.
      if (next > size || size - next < 10) break;
      const uint8_t* f = msg + next;
      const uint16_t type = static_cast<uint16_t>((f[0] << 8) | f[1]);
      const uint16_t cls = static_cast<uint16_t>((f[2] << 8) | f[3]);
      const uint32_t ttlField = (uint32_t{f[4]} << 24) | (uint32_t{f[5]} << 16) |
                                (uint32_t{f[6]} << 8) | f[7];
      const size_t rdlen = (size_t{f[8]} << 8) | f[9];
      const size_t dataAt = next + 10;
      if (size - dataAt < rdlen) break;
      const uint8_t* data = msg + dataAt;
      at = dataAt + rdlen;
      if (cls != m.QClass || (type != kTypeA && type != kTypeAAAA && type != kTypeCNAME)) {
        continue;
      }
      if (ownerAt == chainLen) {
        for (size_t j = 0; j < chainLen; j++) {
          if (Same(msg, chain[j].name, owner)) {
            ownerAt = j;
            break;
          }
        }
      }
      if (ownerAt == chainLen) {
        skippedCandidate = true;
        continue;
      }
      // TTLs with the top bit set count as zero (RFC 2181 section 8).
      const uint32_t ttl = (ttlField & 0x80000000u) != 0 ? 0 : ttlField;
      const uint32_t pathTTL = std::min(ttl, chain[ownerAt].ttl);
      if (type == kTypeCNAME) {
        if (chainLen == kMaxChainNames) continue;
        ChainName c{};
        size_t after = 0;
        if (!readName(dataAt, out.texts_[chainLen], c.name, &after)) continue;
        c.ttl = pathTTL;
        // A target already in the chain (a loop) adds nothing.
        bool known = false;
        for (size_t j = 0; j < chainLen && !known; j++) known = Same(msg, chain[j].name, c.name);
        if (known) continue;
        chain[chainLen++] = c;
        if (skippedCandidate) grewAfterSkip = true;
        continue;
      }
      if (out.count_ == kMaxAddressAnswers) continue;
      if (type == kTypeA && rdlen == 4) {
        KeyedAnswer& a = out.keys_[out.count_++];
        a.Addr = AddrKey::FromV4(data);
        a.TTL = pathTTL;
      } else if (type == kTypeAAAA && rdlen == 16) {
        KeyedAnswer& a = out.keys_[out.count_++];
        a.Addr = AddrKey::FromV6(data);
        a.TTL = pathTTL;
      }
    }
    if (!grewAfterSkip) break;
  }
  out.chainLen_ = chainLen;
}

}  // namespace enrich
