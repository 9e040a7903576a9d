// Fuzzes the DNS parser with arbitrary payloads. Besides the sanitizers'
// checks it compares every result with a plain, index-based rendering of the
// same decoding rules (the answers as the wire has them, and their texts
// from a formatter of its own), checks the properties every Message must
// have, and that parsing into a reused message gives what a fresh one does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnsparse/dnsparse.h"
#include "dnsparse/edns.h"
#include "dnsparse/wire.h"
#include "net/ip.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dnsparse fuzz: %s\n", what);
    std::abort();
  }
}

enum class Ref { kOk, kShort, kMalformed, kNoQuestion };

// `next` is the offset just past the name as it stands in the record, not past wherever a pointer
// led. It means something only when `status` is kOk; the failure returns set it to 0.
struct RefName {
  Ref status = Ref::kOk;
  std::string text;
  size_t next = 0;
};

// Straightforward name decoding: plain indexes, every test spelled out.
RefName refName(const uint8_t* b, size_t n, size_t off) {
  RefName r;
  bool nextSet = false;
  int pointers = 0;
  size_t total = 0;
  size_t p = off;
  // Two caps end this loop: a jump goes backwards, but the labels after it can run forward into
  // the same pointer again, so only the pointer count and the 255-byte total stop such a cycle.
  while (true) {
    if (p >= n) return {Ref::kShort, "", 0};
    const unsigned len = b[p];
    if (len == 0) {
      if (!nextSet) r.next = p + 1;
      return r;
    }
    if (len >= 192) {
      if (p + 2 > n) return {Ref::kShort, "", 0};
      // The low six bits and the next byte form the offset: C0 0C gives 12, the first name after
      // the header.
      const size_t target = ((len & 63u) << 8) | b[p + 1];
      // Only the first pointer fixes `next`, since the record continues after those two bytes
      // however many jumps follow.
      if (!nextSet) r.next = p + 2, nextSet = true;
      if (target >= p) return {Ref::kMalformed, "", 0};
      if (++pointers > 16) return {Ref::kMalformed, "", 0};
      p = target;
      continue;
    }
    if (len >= 64) return {Ref::kMalformed, "", 0};
    if (p + 1 + len > n) return {Ref::kShort, "", 0};
    total += len + 1;
    if (total > 255) return {Ref::kMalformed, "", 0};
    // The total includes one length byte per label. After "www" it is 4, equal to 3 + 1, so no
    // dot; after "example" it is 12 against 8, so a dot goes before it. The text is thus one
    // shorter than the total, at most 254.
    if (total != len + 1) r.text += '.';  // not the first label
    for (unsigned i = 0; i < len; i++) {
      char ch = static_cast<char>(b[p + 1 + i]);
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      r.text += ch;
    }
    p += 1 + len;
  }
}

unsigned be16(const uint8_t* b) { return (unsigned{b[0]} << 8) | b[1]; }
uint32_t be32(const uint8_t* b) { return (uint32_t{be16(b)} << 16) | be16(b + 2); }

// An address's text spelled without the address type: dotted decimal, or
// RFC 5952 (lower-case hex groups without leading zeros, the first longest
// run of two or more zero groups as "::"), an IPv4-mapped address as its
// IPv4 address.
std::string refAddrText(const uint8_t* d, size_t n) {
  char t[64];
  if (n == 4) {
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
    return t;
  }
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(d, d + 12, kMappedPrefix)) return refAddrText(d + 12, 4);
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = be16(d + 2 * i);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8; i++) {
    int len = 0;
    while (i + len < 8 && g[i + len] == 0) len++;
    if (len >= 2 && len > bestLen) best = i, bestLen = len;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(t, sizeof t, "%x", g[i]);
    out += t;
  }
  return out;
}

// One kept answer as the reference reads it.
struct RefAnswer {
  unsigned type = 0, cls = 0;
  uint32_t ttl = 0;
  size_t owner = 0, data = 0, len = 0;
  std::string text;
};

struct RefMsg {
  Ref status = Ref::kOk;
  std::string question;
  unsigned qtype = 0;
  std::vector<std::string> answers;
  std::vector<RefAnswer> kept;
};

RefMsg refParse(const uint8_t* b, size_t n) {
  RefMsg m;
  if (n < 12) return {Ref::kShort, "", 0, {}, {}};
  const unsigned qd = be16(b + 4), an = be16(b + 6);
  const bool response = (b[2] & 0x80) != 0;
  if (qd == 0) return {Ref::kNoQuestion, "", 0, {}, {}};
  size_t off = 12;
  for (unsigned q = 0; q < qd; q++) {
    RefName name = refName(b, n, off);
    if (name.status != Ref::kOk) return {name.status, "", 0, {}, {}};
    if (name.next + 4 > n) return {Ref::kShort, "", 0, {}, {}};
    if (q == 0) {
      m.question = name.text;
      m.qtype = be16(b + name.next);
    }
    off = name.next + 4;
  }
  if (!response) return m;
  for (unsigned i = 0; i < an && i < 32; i++) {
    RefName owner = refName(b, n, off);
    if (owner.status != Ref::kOk) break;
    if (owner.next + 10 > n) break;
    const unsigned type = be16(b + owner.next);
    const size_t rdlen = be16(b + owner.next + 8);
    const size_t data = owner.next + 10;
    if (data + rdlen > n) break;
    if (m.answers.size() < 8 && ((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16))) {
      RefAnswer a{type, be16(b + owner.next + 2), be32(b + owner.next + 4), off, data, rdlen,
                  refAddrText(b + data, rdlen)};
      m.answers.push_back(a.text);
      m.kept.push_back(a);
    }
    off = data + rdlen;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto r = dnsparse::Parse(in);
  const RefMsg ref = refParse(data, size);

  // One message reused across inputs, as each capture thread reuses its
  // own: whatever the last input left in it, it ends up as Parse's result.
  static dnsparse::Message reused;
  const base::Status into = dnsparse::ParseInto(in, reused);
  check(into.has_value() == r.has_value(), "ParseInto and Parse disagree on success");
  if (r.has_value()) check(reused == *r, "ParseInto into a used message differs from Parse");
  if (!r.has_value()) check(into.error() == r.error(), "ParseInto fails otherwise than Parse");

  if (!r.has_value()) {
    const base::Error& e = r.error();
    switch (ref.status) {
      case Ref::kShort:
        check(e == dnsparse::ErrTooShort(), "expected too short");
        break;
      case Ref::kMalformed:
        check(e == dnsparse::ErrMalformed(), "expected malformed");
        break;
      case Ref::kNoQuestion:
        check(e == dnsparse::ErrNoQuestion(), "expected no question");
        break;
      case Ref::kOk:
        check(false, "parse failed where the reference succeeded");
        break;
    }
    return 0;
  }

  const dnsparse::Message& m = *r;
  check(ref.status == Ref::kOk, "parse succeeded where the reference failed");
  check(m.Question == ref.question, "question differs");
  check(m.QType == ref.qtype, "qtype differs");
  const std::vector<std::string> texts = m.AnswerTexts();
  check(texts == ref.answers, "answers differ");
  check(m.ID == be16(data), "id");
  check(m.Flags == be16(data + 2), "flags");
  check(m.Response == ((m.Flags & 0x8000) != 0), "response bit");
  check(m.Rcode == (m.Flags & 0xF), "rcode");
  check(m.Answers.size() <= dnsparse::kMaxAnswers, "too many answers");
  check(m.Response || m.Answers.empty(), "answers in a query");
  check(m.Question.size() <= 254, "question longer than 254");
  for (char c : m.Question) check(c < 'A' || c > 'Z', "upper case left in question");
  for (const std::string& a : texts) {
    auto ip = net::IPAddr::Parse(a);
    check(ip.has_value(), "answer is not an address");
    check(!ip->Is4In6(), "mapped address kept");
    check(ip->String() == a, "answer not canonical");
  }

  // The answers as the wire has them: each field the reference read, the
  // address copied from inside the payload, the owner a name the reader
  // takes there, the texts the reference's own formatter makes.
  check(m.Answers.size() == ref.kept.size(), "answer count differs");
  std::string joined;
  for (size_t i = 0; i < m.Answers.size(); i++) {
    const dnsparse::Answer& a = m.Answers[i];
    const RefAnswer& w = ref.kept[i];
    check(a.Type == w.type && a.Class == w.cls && a.TTL == w.ttl, "answer fields differ");
    check(a.OwnerAt == w.owner && a.DataAt == w.data && a.DataLen == w.len, "answer offsets");
    check(size_t{a.DataAt} + a.DataLen <= size && a.OwnerAt < a.DataAt, "answer outside");
    check(std::equal(a.Rdata().begin(), a.Rdata().end(), data + a.DataAt), "answer bytes");
    check(std::all_of(a.Data.begin() + a.DataLen, a.Data.end(), [](uint8_t b) { return b == 0; }),
          "answer bytes past its length");
    check(refName(data, size, a.OwnerAt).status == Ref::kOk, "owner the reader refuses");
    check(a.Text() == w.text, "answer text differs");
    std::string viaData;
    dnsparse::AppendAddressText(a.Rdata(), viaData);
    check(viaData == w.text, "data text differs");
    check(a.Addr().String() == w.text, "address differs");
    if (i != 0) joined += ',';
    joined += w.text;
  }
  check(m.AnswersText() == joined, "joined answers differ");
  std::string appended = "x";
  m.AppendAnswersText(appended);
  check(appended == "x" + joined, "appended answers differ");

  auto name = dnsparse::readName(in, 12);
  check(name.has_value() && name->text == m.Question, "readName disagrees with Parse");

  // The client subnet reads off any message Parse took: found, it names an
  // address of its family with a prefix that fits it.
  dnsparse::ClientSubnet cs;
  if (dnsparse::ReadClientSubnet(in, m, &cs) == dnsparse::SubnetRead::kFound) {
    check(cs.family == 1 || cs.family == 2, "client subnet family");
    check(cs.sourcePrefix <= (cs.family == 1 ? 32 : 128), "client subnet prefix");
    const std::string t = cs.Text();
    auto p = net::Prefix::Parse(t);
    check(p.has_value() && p->String() == t, "client subnet text is not a masked prefix");
  }

  // The text helpers take any value.
  (void)m.FlagNames();
  (void)dnsparse::TypeName(m.QType);
  (void)dnsparse::RcodeName(m.Rcode);
  return 0;
}
