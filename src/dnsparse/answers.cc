#include "dnsparse/answers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/ascii.h"
#include "base/cursor.h"

namespace dnsparse {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

// The question's name starts right after the fixed header.
constexpr size_t kQuestionAt = 12;
constexpr size_t kNoOffset = SIZE_MAX;
// Most bytes of labels and length bytes in a name (the final zero aside).
constexpr size_t kMaxNameBytes = 255;
// No chain name: a chain index that is none.
constexpr size_t kNotInChain = SIZE_MAX;

// The length of the name encoding at `off` (labels and the final zero) when
// it is labels only, with no compression pointer and within the limits the
// name reader sets; zero otherwise. One pointer to such a name spells the
// same name, and is as valid, without being decoded again; and its text is
// its bytes with each length byte after the first read as a dot.
size_t PlainNameLen(std::span<const uint8_t> msg, size_t off) {
  base::Cursor c(msg);
  c.Seek(off);
  for (;;) {
    const uint8_t len = c.U8();
    if (!c.ok() || (len & 0xC0) != 0) return 0;
    if (len == 0) {
      const size_t n = c.Offset() - off;
      return n - 1 <= kMaxNameBytes ? n : 0;
    }
    c.Skip(len);
  }
}

// Text length of a plain encoding of `n` bytes: one dot fewer than labels.
size_t PlainTextLen(size_t n) { return n <= 1 ? 0 : n - 2; }

// The characters of a plain encoding one by one, as the name reader spells
// them: labels joined by dots, ASCII lowered, nothing escaped. The encoding
// must be one PlainNameLen accepted.
class PlainChars {
 public:
  PlainChars(std::span<const uint8_t> msg, size_t at) : c_(msg) {
    c_.Seek(at);
    left_ = c_.U8();
  }
  // The next character; the encoding's end reads as '\0'.
  char Next() {
    if (left_ == 0) {
      left_ = c_.U8();
      if (left_ == 0) return '\0';
      return '.';
    }
    left_--;
    return base::ToLower(static_cast<char>(c_.U8()));
  }

 private:
  base::Cursor c_;
  size_t left_ = 0;
};

// True when the plain encoding at `at` reads as `text`, which must be as long
// as the encoding's text.
bool PlainSpells(std::span<const uint8_t> msg, size_t at, std::string_view text) {
  PlainChars chars(msg, at);
  for (const char t : text) {
    if (chars.Next() != t) return false;
  }
  return true;
}

// True when the plain encodings at `a` and `b`, whose texts are both `len`
// characters long, read as the same text (a label may hold a dot itself, so
// the bytes may differ where the texts do not).
bool PlainEqual(std::span<const uint8_t> msg, size_t a, size_t b, size_t len) {
  PlainChars ca(msg, a);
  PlainChars cb(msg, b);
  for (size_t i = 0; i < len; i++) {
    if (ca.Next() != cb.Next()) return false;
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

bool Same(std::span<const uint8_t> msg, const NameRef& a, const NameRef& b) {
  if (a.len != b.len) return false;
  if (a.at != kNoOffset && b.at != kNoOffset) {
    return a.at == b.at || PlainEqual(msg, a.at, b.at, a.len);
  }
  if (a.at != kNoOffset) return PlainSpells(msg, a.at, b.view());
  if (b.at != kNoOffset) return PlainSpells(msg, b.at, a.view());
  return a.view() == b.view();
}

// One name of the chain from the question, with the smallest TTL on the way
// from the question.
struct ChainName {
  NameRef name;
  uint32_t ttl;
};

// One answer record as the walk needs it.
// Plain members: readRecord sets every one the walk goes on to read.
struct Record {
  size_t owner;       // chain index of the owner, when known
  NameRef ownerName;  // the owner, when read (owner unknown)
  uint16_t type;
  uint16_t cls;
  uint32_t ttl;
  size_t dataAt;
  const uint8_t* data;
  size_t dataLen;
};

// One walk of one message's answer section, in passes: answers nearly always
// list the chain in order, so one pass suffices; a pass that added a chain
// name after skipping a record it might have matched is repeated (at most
// once per chain name).
class Walk {
 public:
  Walk(std::span<const uint8_t> payload, const Message& m,
       std::array<KeyedAnswer, kMaxAddressAnswers>& keys, size_t& count,
       std::array<NameText, kMaxChainNames>& texts)
      : msg_(payload), m_(m), names_(payload), keys_(keys), count_(count), texts_(texts) {
    // The chain's first name is the question, kept as the parser spelled it
    // (as readName spells every name it reads) and, when plain, by where it
    // starts too, found out when first needed. Targets read through a
    // pointer keep their texts in texts_, one per chain name after the
    // first; the first is the owner's. Only the names up to chainLen_ are
    // ever read; none is set before use.
    chain_[0] = ChainName{NameRef{m.Question.data(), kNoOffset, m.Question.size()},
                          std::numeric_limits<uint32_t>::max()};
  }

  // Walks to the end and gives the chain's length.
  size_t Run() {
    for (size_t pass = 0; pass < kMaxChainNames; pass++) {
      if (!onePass()) break;
    }
    return chainLen_;
  }

 private:
  // Reads every record once; true when the pass must be repeated.
  bool onePass() {
    count_ = 0;
    bool skippedCandidate = false;
    bool grewAfterSkip = false;
    base::Cursor c(msg_);
    c.Seek(m_.AnswersAt);
    const size_t records = std::min<size_t>(m_.AnswerCount, kMaxRecordsWalked);
    for (size_t i = 0; i < records; i++) {
      Record r;
      if (!readRecord(c, r)) break;
      if (r.cls != m_.QClass || (r.type != kTypeA && r.type != kTypeAAAA && r.type != kTypeCNAME)) {
        continue;
      }
      if (r.owner == kNotInChain) r.owner = findInChain(r.ownerName);
      if (r.owner == kNotInChain) {
        skippedCandidate = true;
        continue;
      }
      // TTLs with the top bit set count as zero (RFC 2181 section 8).
      const uint32_t ttl = (r.ttl & 0x80000000u) != 0 ? 0 : r.ttl;
      const uint32_t pathTTL = std::min(ttl, chain_[r.owner].ttl);
      if (r.type != kTypeCNAME) {
        keepAddress(r, pathTTL);
      } else if (followCNAME(r, pathTTL) && skippedCandidate) {
        grewAfterSkip = true;
      }
    }
    return grewAfterSkip;
  }

  // Reads the record at the cursor and moves past it: its owner (by a
  // pointer alone when it points at a chain name, else read), its fixed
  // fields and its data. False when damage ends the walk.
  bool readRecord(base::Cursor& c, Record& r) {
    const size_t at = c.Offset();
    r.owner = ownerByPointer(c);
    size_t next = at + 2;
    if (r.owner == kNotInChain && !readName(at, texts_[0], r.ownerName, &next)) return false;
    c.Seek(next);
    // The fixed part as one piece, so that one bounds check covers it.
    base::Cursor fixed = c.Sub(10);
    r.type = fixed.U16();
    r.cls = fixed.U16();
    r.ttl = fixed.U32();
    const uint16_t rdlen = fixed.U16();
    r.dataAt = c.Offset();
    r.data = c.Bytes(rdlen);
    r.dataLen = rdlen;
    return c.ok();
  }

  // Servers compress nearly every owner into one pointer to the question or
  // to the CNAME target before it, and such an owner is known by that
  // offset alone: the chain index it points at, if any. Reads a copy of the
  // cursor.
  size_t ownerByPointer(base::Cursor c) {
    const size_t at = c.Offset();
    const uint16_t word = c.U16();
    if (!c.ok() || (word & 0xC000) != 0xC000) return kNotInChain;
    // Strictly backwards, as the reader requires of every pointer.
    const size_t target = word & 0x3FFFu;
    if (target >= at) return kNotInChain;
    for (size_t j = 0; j < chainLen_; j++) {
      if (pointedAt(j) == target) return j;
    }
    return kNotInChain;
  }

  // Where chain name j's plain encoding starts, or kNoOffset.
  size_t pointedAt(size_t j) {
    if (j != 0) return chain_[j].name.at;
    if (questionAt_ == kUnknown) {
      questionAt_ = PlainNameLen(msg_, kQuestionAt) != 0 ? kQuestionAt : kNoOffset;
    }
    return questionAt_;
  }

  // The name at `off`: plain, else read as text into `buf`, with the offset
  // just after its encoding in *next. False when the reader refuses it.
  bool readName(size_t off, NameText& buf, NameRef& ref, size_t* next) {
    if (const size_t n = PlainNameLen(msg_, off); n != 0) {
      ref = NameRef{nullptr, off, PlainTextLen(n)};
      *next = off + n;
      return true;
    }
    if (names_.Read(off, &buf, next) != nullptr) return false;
    ref = NameRef{buf.data, kNoOffset, buf.len};
    return true;
  }

  size_t findInChain(const NameRef& n) const {
    for (size_t j = 0; j < chainLen_; j++) {
      if (Same(msg_, chain_[j].name, n)) return j;
    }
    return kNotInChain;
  }

  // Adds the target of a CNAME record of a chain name to the chain; true
  // when the chain grew.
  bool followCNAME(const Record& r, uint32_t pathTTL) {
    if (chainLen_ == kMaxChainNames) return false;
    ChainName c{};
    size_t after = 0;
    if (!readName(r.dataAt, texts_[chainLen_], c.name, &after)) return false;
    c.ttl = pathTTL;
    // A target already in the chain (a loop) adds nothing.
    if (findInChain(c.name) != kNotInChain) return false;
    chain_[chainLen_++] = c;
    return true;
  }

  // Keeps the address of an A or AAAA record of a chain name.
  void keepAddress(const Record& r, uint32_t pathTTL) {
    if (count_ == kMaxAddressAnswers) return;
    if (r.type == kTypeA && r.dataLen == 4) {
      // Written in place: a key built aside and copied in is read back
      // across smaller stores than the copy's loads, which stalls.
      KeyedAnswer& a = keys_[count_++];
      a.Addr.setV4(r.data);
      a.TTL = pathTTL;
    } else if (r.type == kTypeAAAA && r.dataLen == 16) {
      KeyedAnswer& a = keys_[count_++];
      a.Addr.setV6(r.data);
      a.TTL = pathTTL;
    }
  }

  static constexpr size_t kUnknown = kNoOffset - 1;

  const std::span<const uint8_t> msg_;
  const Message& m_;
  NameReader names_;
  std::array<KeyedAnswer, kMaxAddressAnswers>& keys_;
  size_t& count_;
  std::array<NameText, kMaxChainNames>& texts_;
  std::array<ChainName, kMaxChainNames> chain_;
  size_t chainLen_ = 1;
  size_t questionAt_ = kUnknown;
};

}  // namespace

std::vector<AddressAnswer> Answers::Addrs() const {
  std::vector<AddressAnswer> v;
  v.reserve(count_);
  for (const KeyedAnswer& k : Keys()) v.push_back({k.Addr.ToIPAddr(), k.TTL});
  return v;
}

void WalkAnswers(std::span<const uint8_t> payload, const Message& m, Answers& out) {
  out.count_ = 0;
  out.chainLen_ = 1;
  if (!m.Response || m.AnswerCount == 0 || m.AnswersAt > payload.size()) return;
  out.chainLen_ = Walk(payload, m, out.keys_, out.count_, out.texts_).Run();
}

}  // namespace dnsparse
