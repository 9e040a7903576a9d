#include "dnsparse/dnsparse.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"
#include "dnsparse/wire.h"
#include "net/ip.h"

namespace dnsparse {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr uint8_t kPointerTag = 0xC0;  // top bits 11: compression pointer
constexpr uint8_t kMaxLabelLen = 63;
constexpr size_t kMaxPointers = 16;
// Label bytes plus their length bytes, the terminating zero excluded.
constexpr size_t kMaxNameLen = 255;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// ASCII letters only: bytes above 127 belong to no known encoding here and
// must come through unchanged, whatever the C library's locale thinks.
void copyLowered(char* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] = base::ToLower(static_cast<char>(src[i]));
}

}  // namespace

// Cold: the name reader hands these out on its failure paths, and their
// first-use set-up inlined there would crowd the loop every name runs.
[[gnu::cold]] const base::Error& ErrTooShort() {
  static const base::Error e = base::Refusal("dnsparse: message too short", Refusal::kTooShort);
  return e;
}

[[gnu::cold]] const base::Error& ErrMalformed() {
  static const base::Error e = base::Refusal("dnsparse: malformed message", Refusal::kMalformed);
  return e;
}

[[gnu::cold]] const base::Error& ErrNoQuestion() {
  static const base::Error e = base::Refusal("dnsparse: no question section", Refusal::kNoQuestion);
  return e;
}

const base::Error* NameReader::Read(size_t off, NameText* out, size_t* next) {
  base::Cursor c(msg_);
  bool nextSet = false;
  size_t pointers = 0;
  size_t nameLen = 0;
  if (out != nullptr) out->len = 0;
  c.Seek(off);
  for (;;) {
    const size_t p = c.Offset();
    const uint8_t len = c.U8();
    if (!c.ok()) return &ErrTooShort();
    if (len == 0) {
      if (!nextSet) *next = c.Offset();
      if (!known_) {
        known_ = true;
        knownOff_ = off;
        knownLen_ = nameLen;
        knownPointers_ = pointers;
      }
      return nullptr;
    }
    if ((len & kPointerTag) == kPointerTag) {
      const uint8_t lo = c.U8();
      if (!c.ok()) return &ErrTooShort();
      const size_t target = (size_t{len & 0x3Fu} << 8) | lo;
      // The first pointer fixes where this name's encoding ends, wherever the
      // pointer chain leads.
      if (!nextSet) {
        *next = c.Offset();
        nextSet = true;
      }
      // Strictly backwards pointers cannot loop, so the walk always ends.
      if (target >= p) return &ErrMalformed();
      if (++pointers > kMaxPointers) return &ErrMalformed();
      if (out == nullptr && known_ && target == knownOff_) {
        // The rest of the walk is the remembered name's, which read whole;
        // only the limits can still fail.
        if (pointers + knownPointers_ > kMaxPointers) return &ErrMalformed();
        if (nameLen + knownLen_ > kMaxNameLen) return &ErrMalformed();
        return nullptr;
      }
      c.Seek(target);
      continue;
    }
    // Label types 01 (extended) and 10 (unassigned) are not in use on the wire.
    if (len > kMaxLabelLen) return &ErrMalformed();
    const uint8_t* label = c.Bytes(len);
    if (!c.ok()) return &ErrTooShort();
    nameLen += size_t{len} + 1;
    if (nameLen > kMaxNameLen) return &ErrMalformed();
    if (out != nullptr) {
      // nameLen bounds the text to 254 characters, inside NameText.
      if (out->len != 0) out->data[out->len++] = '.';
      copyLowered(out->data + out->len, label, len);
      out->len += len;
    }
  }
}

base::Result<NameRead> readName(std::span<const uint8_t> msg, size_t off) {
  NameText text;
  NameRead r;
  if (const base::Error* err = NameReader(msg).Read(off, &text, &r.next)) return base::Fail(*err);
  r.text.assign(text.data, text.len);
  return r;
}

base::Result<Message> Parse(std::span<const uint8_t> payload) {
  Message m;
  if (base::Status st = ParseInto(payload, m); !st) return base::Fail(st.error());
  return m;
}

base::Status ParseInto(std::span<const uint8_t> payload, Message& m) {
  if (payload.size() < kHeaderLen) return base::Fail(ErrTooShort());
  base::Cursor c(payload);
  m.ID = c.U16();
  m.Flags = c.U16();
  m.Response = (m.Flags & 0x8000) != 0;
  m.Rcode = static_cast<uint8_t>(m.Flags & 0x000F);
  const uint16_t qdcount = c.U16();
  const uint16_t ancount = c.U16();
  // Authority and additional counts are never needed.
  if (qdcount == 0) return base::Fail(ErrNoQuestion());

  NameReader names(payload);
  size_t next = 0;
  NameText name;
  if (const base::Error* err = names.Read(kHeaderLen, &name, &next)) return base::Fail(*err);
  // One allocation of the exact size, none at all for short names.
  m.Question.assign(name.data, name.len);
  c.Seek(next);
  m.QType = c.U16();
  m.QClass = c.U16();
  if (!c.ok()) return base::Fail(ErrTooShort());

  // Further questions are only stepped over; every one must still be whole.
  for (uint32_t i = 1; i < qdcount; i++) {
    if (const base::Error* err = names.Read(c.Offset(), nullptr, &next)) return base::Fail(*err);
    c.Seek(next);
    c.Skip(4);
    if (!c.ok()) return base::Fail(ErrTooShort());
  }

  m.AnswersAt = c.Offset();
  m.AnswerCount = ancount;
  m.Answers.clear();
  if (!m.Response || ancount == 0) return {};

  // Damage from here on ends the walk, not the message: what was gathered
  // before it is still worth reporting.
  const size_t records = std::min<size_t>(ancount, kMaxRecordsWalked);
  for (size_t i = 0; i < records; i++) {
    const size_t owner = c.Offset();
    if (names.Read(owner, nullptr, &next) != nullptr) break;
    c.Seek(next);
    // The fixed part as one piece, so that one bounds check covers it.
    base::Cursor fixed = c.Sub(10);
    const uint16_t type = fixed.U16();
    const uint16_t cls = fixed.U16();
    const uint32_t ttl = fixed.U32();
    const uint16_t rdlen = fixed.U16();
    const size_t dataAt = c.Offset();
    const uint8_t* data = c.Bytes(rdlen);
    if (!c.ok()) break;
    // Nothing after the last kept address can change the result.
    if (m.Answers.size() >= kMaxAnswers) break;
    if (!(type == kTypeA && rdlen == 4) && !(type == kTypeAAAA && rdlen == 16)) continue;
    // Only the address is copied: its text is made by whoever writes it.
    Answer a;
    a.Type = type;
    a.Class = cls;
    a.TTL = ttl;
    a.OwnerAt = static_cast<uint32_t>(owner);
    a.DataAt = static_cast<uint32_t>(dataAt);
    a.DataLen = static_cast<uint8_t>(rdlen);
    // Copies of a constant size: no call for a few bytes.
    if (rdlen == 4) {
      std::memcpy(a.Data.data(), data, 4);
    } else {
      std::memcpy(a.Data.data(), data, 16);
    }
    (void)m.Answers.push_back(a);
  }
  return {};
}

void AppendAddressText(std::span<const uint8_t> rdata, std::string& out) {
  if (rdata.size() == 4) {
    net::IPAddr::FromV4Bytes(rdata.data()).AppendTo(out);
  } else if (rdata.size() == 16) {
    net::IPAddr::FromV6Bytes(rdata.data()).Unmap().AppendTo(out);
  }
}

net::IPAddr Answer::Addr() const {
  if (DataLen == 4) return net::IPAddr::FromV4Bytes(Data.data());
  if (DataLen == 16) return net::IPAddr::FromV6Bytes(Data.data()).Unmap();
  return {};
}

void Answer::AppendText(std::string& out) const { AppendAddressText(Rdata(), out); }

std::string Answer::Text() const {
  std::string s;
  AppendText(s);
  return s;
}

Answer Answer::Of(const net::IPAddr& addr, uint32_t ttl) {
  Answer a;
  a.Type = addr.Is4() ? kTypeA : kTypeAAAA;
  a.Class = 1;
  a.TTL = ttl;
  a.DataLen = static_cast<uint8_t>(addr.size());
  std::memcpy(a.Data.data(), addr.bytes(), addr.size());
  return a;
}

bool AnswerList::push_back(const Answer& a) {
  if (n_ == kMaxAnswers) return false;
  items_[n_++] = a;
  return true;
}

std::vector<std::string> Message::AnswerTexts() const {
  std::vector<std::string> v;
  v.reserve(Answers.size());
  for (const Answer& a : Answers) a.AppendText(v.emplace_back());
  return v;
}

void Message::AppendAnswersText(std::string& out) const {
  for (size_t i = 0; i < Answers.size(); i++) {
    if (i != 0) out += ',';
    Answers[i].AppendText(out);
  }
}

std::string Message::AnswersText() const {
  std::string s;
  AppendAnswersText(s);
  return s;
}

std::string TypeName(uint16_t type) {
  struct Entry {
    uint16_t type;
    const char* name;
  };
  static constexpr Entry kTypes[] = {
      {1, "A"},     {2, "NS"},     {5, "CNAME"}, {6, "SOA"},    {12, "PTR"}, {15, "MX"},
      {16, "TXT"},  {28, "AAAA"},  {33, "SRV"},  {35, "NAPTR"}, {43, "DS"},  {48, "DNSKEY"},
      {64, "SVCB"}, {65, "HTTPS"}, {255, "ANY"}, {257, "CAA"},
  };
  for (const Entry& e : kTypes) {
    if (e.type == type) return e.name;
  }
  return "TYPE" + std::to_string(type);
}

std::string RcodeName(uint8_t rcode) {
  static constexpr const char* kCodes[] = {"NOERROR",  "FORMERR", "SERVFAIL",
                                           "NXDOMAIN", "NOTIMP",  "REFUSED"};
  if (rcode < std::size(kCodes)) return kCodes[rcode];
  return "RCODE" + std::to_string(rcode);
}

std::string FlagNames(uint16_t flags) {
  const FlagText t = FlagNamesText(flags);
  return std::string(t.data, t.len);
}

FlagText FlagNamesText(uint16_t flags) {
  struct Bit {
    uint16_t mask;
    char name[3];
  };
  // Opcode, Z and the response code bits are deliberately never named.
  static constexpr Bit kBits[] = {{0x8000, "QR"}, {0x0400, "AA"}, {0x0200, "TC"}, {0x0100, "RD"},
                                  {0x0080, "RA"}, {0x0020, "AD"}, {0x0010, "CD"}};
  static_assert(sizeof(FlagText::data) >= 3 * std::size(kBits) - 1);
  FlagText t;
  size_t n = 0;
  for (const Bit& b : kBits) {
    if ((flags & b.mask) == 0) continue;
    if (n != 0) t.data[n++] = ',';
    t.data[n++] = b.name[0];
    t.data[n++] = b.name[1];
  }
  t.len = n;
  return t;
}

std::string Message::FlagNames() const { return dnsparse::FlagNames(Flags); }

}  // namespace dnsparse
