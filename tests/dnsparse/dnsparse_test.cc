#include "dnsparse/dnsparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dnsparse/wire.h"
#include "dnsparse/wire_builder.h"

namespace dnsparse {
namespace {

using namespace dnsparse::testing;  // NOLINT

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// www.example.com at offset 12: 17 bytes of name, then type and class, so the
// first answer record starts at offset 33.
const Bytes kWww = Name({"www", "example", "com"});

Bytes Response(uint16_t an, std::initializer_list<Bytes> records, uint16_t flags = kResponse) {
  Bytes out = Cat({Header(0x1234, flags, 1, an), Q(kWww, 1)});
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes RepeatRR(int n, const Bytes& rr) {
  Bytes out;
  for (int i = 0; i < n; i++) out.insert(out.end(), rr.begin(), rr.end());
  return out;
}

// ---------------------------------------------------------------------------
// Fixed error values.

TEST(DnsParseErrors, FixedTexts) {
  EXPECT_EQ(ErrTooShort().text(), "dnsparse: message too short");
  EXPECT_EQ(ErrMalformed().text(), "dnsparse: malformed message");
  EXPECT_EQ(ErrNoQuestion().text(), "dnsparse: no question section");
}

// Callers tell the failures apart by reason, not by text; none is an errno.
TEST(DnsParseErrors, Reasons) {
  struct Case {
    const base::Error& err;
    Refusal want;
  };
  const Case cases[] = {{ErrTooShort(), Refusal::kTooShort},
                        {ErrMalformed(), Refusal::kMalformed},
                        {ErrNoQuestion(), Refusal::kNoQuestion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    EXPECT_TRUE(c.err.Is(c.want));
    EXPECT_EQ(c.err.code, 0);
  }
}

struct ErrorCase {
  const char* name;
  Bytes wire;
  const base::Error& want;
};

std::vector<ErrorCase> ErrorCases() {
  const Bytes hdr1 = Header(7, kQuery, 1, 0);
  return {
      {"empty", {}, ErrTooShort()},
      {"11 bytes", Bytes(11, 0), ErrTooShort()},
      {"no question", Header(7, kQuery, 0, 0), ErrNoQuestion()},
      // The answer section is not even looked at without a question.
      {"no question, response with answers",
       Cat({Header(7, kResponse, 0, 1), RR(Name({"a"}), 1, A(192, 0, 2, 1))}), ErrNoQuestion()},
      {"header only", hdr1, ErrTooShort()},
      {"name without type and class", Cat({hdr1, kWww}), ErrTooShort()},
      {"name with three of four bytes", Cat({hdr1, kWww, {0, 1, 0}}), ErrTooShort()},
      {"name without root label", Cat({hdr1, Labels({"www"})}), ErrTooShort()},
      {"label past the end", Cat({hdr1, {5, 'a', 'b'}}), ErrTooShort()},
      {"label type 01", Cat({hdr1, {0x40, 'a'}, Root(), U16(1), U16(1)}), ErrMalformed()},
      {"label type 10", Cat({hdr1, {0x80, 'a'}, Root(), U16(1), U16(1)}), ErrMalformed()},
      {"label length 191", Cat({hdr1, {0xBF, 'a'}, Root(), U16(1), U16(1)}), ErrMalformed()},
      {"pointer to itself", Cat({hdr1, Ptr(12), U16(1), U16(1)}), ErrMalformed()},
      {"pointer forward", Cat({hdr1, Ptr(18), U16(1), U16(1), Name({"a"})}), ErrMalformed()},
      {"pointer cut in half", Cat({hdr1, {0xC0}}), ErrTooShort()},
      {"name of 256 bytes",
       Cat({hdr1, Name({Repeat('a', 63), Repeat('b', 63), Repeat('c', 63), Repeat('d', 63)}),
            U16(1), U16(1)}),
       ErrMalformed()},
      // Second and later questions must be whole even though they are dropped.
      {"second question cut", Cat({Header(7, kQuery, 2, 0), Q(kWww, 1), Name({"x"}), {0, 1}}),
       ErrTooShort()},
      {"second question malformed",
       Cat({Header(7, kQuery, 2, 0), Q(kWww, 1), {0x40}, Root(), U16(1), U16(1)}), ErrMalformed()},
      {"second question pointing forward",
       Cat({Header(7, kQuery, 2, 0), Q(kWww, 1), Ptr(40), U16(1), U16(1)}), ErrMalformed()},
      // The question count is not capped, so a count larger than what is
      // present runs into the end of the message.
      {"question count 65535", Cat({Header(7, kQuery, 65535, 0), Q(kWww, 1)}), ErrTooShort()},
  };
}

TEST(DnsParse, RefusesDamagedHeaderAndQuestions) {
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.wire);
    ASSERT_FALSE(r.has_value()) << "question " << r->Question;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().reason, c.want.reason);
  }
}

// ---------------------------------------------------------------------------
// Successful parses.

struct ParseCase {
  const char* name;
  Bytes wire;
  std::string question;
  uint16_t qtype;
  std::vector<std::string> answers;
};

// A response whose question name is a pointer into the header (byte 6, the
// high byte of the answer count, is a zero: the root name), a TXT record whose
// data is a chain of n pointers ending at the question's name, and an A record
// owned by the last pointer of that chain: its owner name follows n + 2
// pointers in all.
Bytes OwnerThroughChain(int n) {
  Bytes chain;
  for (int k = 1; k <= n; k++) {
    Bytes p = Ptr(static_cast<uint16_t>(k == 1 ? 12 : 30 + 2 * (k - 2)));
    chain.insert(chain.end(), p.begin(), p.end());
  }
  return Cat({Header(7, kResponse, 1, 2), Q(Ptr(6), 1), RR(Ptr(12), 16, chain),
              RR(Ptr(static_cast<uint16_t>(30 + 2 * (n - 1))), 1, A(192, 0, 2, 1))});
}

std::vector<ParseCase> ParseCases() {
  const Bytes hdrQ = Header(7, kQuery, 1, 0);
  const Bytes a1 = RR(Ptr(12), 1, A(192, 0, 2, 1));
  const Bytes a2 = RR(Ptr(12), 1, A(192, 0, 2, 2));
  const Bytes txt = RR(Ptr(12), 16, {3, 'x', 'y', 'z'});
  const Bytes name255 = Name({Repeat('a', 63), Repeat('b', 63), Repeat('c', 63), Repeat('d', 62)});
  const std::string text255 =
      Repeat('a', 63) + "." + Repeat('b', 63) + "." + Repeat('c', 63) + "." + Repeat('d', 62);
  Bytes tenA;
  for (uint8_t i = 1; i <= 10; i++) {
    Bytes rr = RR(Ptr(12), 1, A(10, 0, 0, i));
    tenA.insert(tenA.end(), rr.begin(), rr.end());
  }

  return {
      {"plain query", Cat({hdrQ, Q(kWww, 28)}), "www.example.com", 28, {}},
      {"root name", Cat({hdrQ, Q(Root(), 2)}), "", 2, {}},
      {"mixed case",
       Cat({hdrQ, Q(Name({"MiXed", "CASE", "Labels"}), 1)}),
       "mixed.case.labels",
       1,
       {}},
      // Only A-Z are lowered: the neighbours of the letter ranges, bytes above
      // 127 (Latin-1 capitals under a locale-aware tolower) and a dot, a blank
      // or a control byte inside a label all pass unchanged and unescaped.
      {"ascii-only lowering",
       Cat({hdrQ, Q(Name({"@AZ[`az{", "\xC9\xDE\x7F", std::string_view("a.b c\x01\x00", 7)}), 1)}),
       std::string("@az[`az{.\xC9\xDE\x7F.a.b c\x01\x00", 20),
       1,
       {}},
      {"name of 255 bytes", Cat({hdrQ, Q(name255, 1)}), text255, 1, {}},
      // Extra questions are stepped over; the answers start after the last.
      {"second question skipped",
       Cat({Header(7, kResponse, 2, 1), Q(kWww, 1), Q(Cat({Labels({"mail"}), Ptr(16)}), 15), a1}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      {"query with answers is not walked", Response(1, {a1}, kQuery), "www.example.com", 1, {}},
      {"response with answer count 0", Response(0, {a1}), "www.example.com", 1, {}},
      // Owner of the A records is the CNAME target at offset 45.
      {"cname chain",
       Response(3, {RR(Ptr(12), 5, Name({"edge", "cdn", "net"})), RR(Ptr(45), 1, A(192, 0, 2, 1)),
                    RR(Ptr(45), 1, A(198, 51, 100, 7))}),
       "www.example.com",
       1,
       {"192.0.2.1", "198.51.100.7"}},
      {"cname chain with uncompressed owners",
       Response(3, {RR(kWww, 5, Cat({Labels({"alias"}), Ptr(16)})),
                    RR(Name({"alias", "example", "com"}), 5, Name({"edge", "net"})),
                    RR(Name({"edge", "net"}), 28,
                       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01})}),
       "www.example.com",
       1,
       {"2001:db8::1"}},
      {"aaaa forms",
       Response(3, {RR(Ptr(12), 28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}),
                    RR(Ptr(12), 28, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}),
                    RR(Ptr(12), 28, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}),
       "www.example.com",
       1,
       {"2001:db8::1:0:0:1", "192.0.2.1", "::1"}},
      {"ten A records keep eight",
       Cat({Header(7, kResponse, 1, 10), Q(kWww, 1), tenA}),
       "www.example.com",
       1,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8"}},
      {"no AAAA after eight addresses",
       Response(9, {RepeatRR(8, a1), RR(Ptr(12), 28, Bytes(16, 0x20))}), "www.example.com", 1,
       std::vector<std::string>(8, "192.0.2.1")},
      // The 32nd record is the last one looked at.
      {"32 records walked",
       Response(40, {RepeatRR(31, txt), a1, a2, RepeatRR(7, a2)}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      {"40 records, addresses from the 33rd on",
       Response(40, {RepeatRR(32, txt), RepeatRR(8, a1)}),
       "www.example.com",
       1,
       {}},
      {"wrong data lengths skipped",
       Response(5, {RR(Ptr(12), 1, {192, 0, 2, 9, 9}), RR(Ptr(12), 28, A(192, 0, 2, 8)),
                    RR(Ptr(12), 1, Bytes(16, 1)), RR(Ptr(12), 1, {}), a2}),
       "www.example.com",
       1,
       {"192.0.2.2"}},
      {"answer count below records present",
       Response(1, {a1, a2}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      {"trailing bytes ignored",
       Response(1, {a1, {0xC0, 0xFF, 0x40}}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      // Damage in the answer section ends the walk but not the message.
      {"record data past the end",
       Response(3, {a1, a2, Cat({Ptr(12), U16(1), U16(1), {0, 0, 0, 1}, U16(10), {1, 2, 3, 4}})}),
       "www.example.com",
       1,
       {"192.0.2.1", "192.0.2.2"}},
      {"A record data cut",
       Response(2, {a1, Cat({Ptr(12), U16(1), U16(1), {0, 0, 0, 1}, U16(4), {192, 0}})}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      {"record fixed part cut",
       Response(3, {a1, a2, Cat({Ptr(12), {0, 1, 0, 1, 0}})}),
       "www.example.com",
       1,
       {"192.0.2.1", "192.0.2.2"}},
      {"owner pointing forward",
       Response(3, {a1, RR(Ptr(200), 1, A(192, 0, 2, 3)), a2}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      {"owner with label type 01",
       Response(2, {a1, RR({0x41, 0}, 1, A(192, 0, 2, 3))}),
       "www.example.com",
       1,
       {"192.0.2.1"}},
      // Owners that reach the question's name count its labels and pointers
      // too, however the parser avoids walking that name again.
      {"owner of 255 bytes through the question",
       Cat({Header(7, kResponse, 1, 2),
            Q(Name({Repeat('a', 63), Repeat('b', 63), Repeat('c', 63), Repeat('d', 7)}), 1),
            RR(Cat({Labels({Repeat('x', 54)}), Ptr(12)}), 1, A(192, 0, 2, 1)),
            RR(Cat({Labels({Repeat('y', 55)}), Ptr(12)}), 1, A(192, 0, 2, 2))}),
       Repeat('a', 63) + "." + Repeat('b', 63) + "." + Repeat('c', 63) + "." + Repeat('d', 7),
       1,
       {"192.0.2.1"}},
      {"owner through 16 pointers", OwnerThroughChain(14), "", 1, {"192.0.2.1"}},
      {"owner through 17 pointers", OwnerThroughChain(15), "", 1, {}},
      {"owner cut", Response(2, {a1, {3, 'w', 'w'}}), "www.example.com", 1, {"192.0.2.1"}},
      {"answer count beyond the message", Response(5, {a1}), "www.example.com", 1, {"192.0.2.1"}},
  };
}

TEST(DnsParse, QuestionAndAnswers) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.wire);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Question, c.question);
    EXPECT_EQ(r->QType, c.qtype);
    EXPECT_EQ(r->AnswerTexts(), c.answers);
  }
}

// One Message reused for every case in a row, forwards and backwards (so
// longer and shorter answer lists follow each other), with failures in
// between: each success equals what a fresh Parse returns, whatever the
// message held before, and each failure gives Parse's error.
TEST(DnsParse, ParseIntoReusedMessageMatchesParse) {
  const std::vector<ParseCase> cases = ParseCases();
  const std::vector<ErrorCase> errors = ErrorCases();
  std::vector<const Bytes*> order;
  for (size_t i = 0; i < cases.size(); i++) {
    order.push_back(&cases[i].wire);
    order.push_back(&errors[i % errors.size()].wire);
  }
  for (size_t i = cases.size(); i-- > 0;) order.push_back(&cases[i].wire);
  Message m;
  for (size_t i = 0; i < order.size(); i++) {
    SCOPED_TRACE(i);
    const auto want = Parse(*order[i]);
    const base::Status got = ParseInto(*order[i], m);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(m, *want);
    } else {
      EXPECT_EQ(got.error(), want.error());
    }
  }
}

// Every compression pointer the name reader refuses, as the question's name
// (the message fails) and as the owner of a response's second answer (the
// walk ends there, the first answer kept). Each name is built for the offset
// it lands at, so that a pointer to "itself" is one.
struct PointerCase {
  const char* name;
  Bytes (*at)(uint16_t off);
  const base::Error& want;  // as the question
};

std::vector<PointerCase> PointerRefusals() {
  return {
      {"pointer to itself", [](uint16_t off) { return Ptr(off); }, ErrMalformed()},
      {"pointer forward", [](uint16_t off) { return Ptr(off + 2); }, ErrMalformed()},
      {"pointer past the message", [](uint16_t) { return Ptr(0x3FFF); }, ErrMalformed()},
      {"pointer cut in half", [](uint16_t) { return Bytes{0xC0}; }, ErrTooShort()},
      // Backwards to a label that leads to the same pointer again: only the
      // count of pointers ends the loop.
      {"loop through a backward pointer",
       [](uint16_t off) { return Cat({Labels({"a"}), Ptr(off)}); }, ErrMalformed()},
      {"loop of labels long enough to pass 255 bytes first",
       [](uint16_t off) { return Cat({Labels({Repeat('l', 63)}), Ptr(off)}); }, ErrMalformed()},
      // Into the middle of "www"'s label at 13: 'w' reads as a label length
      // of type 01.
      {"pointer into a label's text", [](uint16_t) { return Ptr(13); }, ErrMalformed()},
  };
}

TEST(DnsParse, RefusesEveryBadPointerAsQuestionOrOwner) {
  for (const PointerCase& c : PointerRefusals()) {
    SCOPED_TRACE(c.name);
    // As the question: the whole message is refused.
    const Bytes asQuestion = Cat({Header(7, kQuery, 1, 0), c.at(12), U16(1), U16(1)});
    auto q = Parse(asQuestion);
    ASSERT_FALSE(q.has_value()) << q->Question;
    EXPECT_EQ(q.error(), c.want);
    // As an owner (the second record starts at 49): the walk stops at it.
    const Bytes asOwner =
        Response(3, {RR(Ptr(12), 1, A(192, 0, 2, 1)), RR(c.at(49), 1, A(192, 0, 2, 2)),
                     RR(Ptr(12), 1, A(192, 0, 2, 3))});
    auto r = Parse(asOwner);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->AnswerTexts(), std::vector<std::string>{"192.0.2.1"});
  }
}

// Spelled out byte by byte, independent of the builder helpers: a response to
// "EXAMPLE.com A" with a CNAME to www.example.com and that name's address.
TEST(DnsParse, LiteralResponse) {
  // clang-format off
  const uint8_t wire[] = {
      0xab, 0xcd, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // header
      7, 'E', 'X', 'A', 'M', 'P', 'L', 'E', 3, 'c', 'o', 'm', 0,               // 12: name
      0x00, 0x01, 0x00, 0x01,                                                  // A IN
      0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x06,  // 29: CNAME
      3, 'w', 'w', 'w', 0xc0, 0x0c,                                            // 41: www.<12>
      0xc0, 0x29, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x04,  // A, owner 41
      93, 184, 216, 34,
  };
  // clang-format on
  auto r = Parse(wire);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->ID, 0xabcd);
  EXPECT_EQ(r->Flags, 0x8180);
  EXPECT_TRUE(r->Response);
  EXPECT_EQ(r->Rcode, 0);
  EXPECT_EQ(r->Question, "example.com");
  EXPECT_EQ(r->QType, 1);
  EXPECT_EQ(r->AnswerTexts(), std::vector<std::string>{"93.184.216.34"});
  EXPECT_EQ(r->FlagNames(), "QR,RD,RA");
  EXPECT_EQ(RcodeName(r->Rcode), "NOERROR");
  EXPECT_EQ(TypeName(r->QType), "A");
  // The kept answer as the wire has it: its fixed fields, where its owner
  // and data start, and the address copied out of the payload.
  ASSERT_EQ(r->Answers.size(), 1u);
  const Answer& a = r->Answers[0];
  EXPECT_EQ(a.Type, 1);
  EXPECT_EQ(a.Class, 1);
  EXPECT_EQ(a.TTL, 3600u);
  EXPECT_EQ(a.OwnerAt, 47u);
  EXPECT_EQ(a.DataAt, 59u);
  EXPECT_EQ(std::vector<uint8_t>(a.Rdata().begin(), a.Rdata().end()),
            (std::vector<uint8_t>{93, 184, 216, 34}));
  EXPECT_EQ(a.Text(), "93.184.216.34");
  EXPECT_EQ(r->AnswersText(), "93.184.216.34");
}

// The texts made from the answers' bytes: each as its address prints, an
// IPv4-mapped IPv6 address as plain IPv4, joined by "," in record order, and
// nothing for no answer.
TEST(DnsAnswerTexts, SpellAddressesAsTheyPrint) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const Bytes resp = Response(3, {RR(Ptr(12), 1, A(192, 0, 2, 1)),
                                  RR(Ptr(12), 28, Bytes(std::begin(mapped), std::end(mapped))),
                                  RR(Ptr(12), 28, Bytes(std::begin(v6), std::end(v6)))});
  auto r = Parse(resp);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->AnswerTexts(), (std::vector<std::string>{"192.0.2.1", "192.0.2.9", "2001:db8::7"}));
  EXPECT_EQ(r->AnswersText(), "192.0.2.1,192.0.2.9,2001:db8::7");
  std::string appended = "x";
  r->AppendAnswersText(appended);
  EXPECT_EQ(appended, "x192.0.2.1,192.0.2.9,2001:db8::7");
  EXPECT_EQ(r->Answers[1].Addr(), net::IPAddr::V4(192, 0, 2, 9));
  EXPECT_EQ(r->Answers[1].DataLen, 16);

  const Message none;
  EXPECT_EQ(none.AnswersText(), "");
  EXPECT_TRUE(none.AnswerTexts().empty());
  // A hand-made answer is the one a parse of its record gives, offsets aside.
  Answer parsed = r->Answers[2];
  parsed.OwnerAt = parsed.DataAt = 0;
  parsed.TTL = 0;
  EXPECT_EQ(Answer::Of(*net::IPAddr::Parse("2001:db8::7")), parsed);
}

TEST(DnsParse, HeaderFields) {
  struct Case {
    uint16_t flags;
    bool response;
    uint8_t rcode;
    const char* names;
  } kCases[] = {
      {0x0100, false, 0, "RD"},
      {0x8183, true, 3, "QR,RD,RA"},
      // Opcode, Z and the top bits of a would-be extended code stay in Flags
      // but never leak into Rcode or the flag names.
      {0xF8CF, true, 15, "QR,RA"},
      {0x7FFF, false, 15, "AA,TC,RD,RA,AD,CD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    auto r = Parse(Cat({Header(0xBEEF, c.flags, 1, 0), Q(kWww, 255)}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->ID, 0xBEEF);
    EXPECT_EQ(r->Flags, c.flags);
    EXPECT_EQ(r->Response, c.response);
    EXPECT_EQ(r->Rcode, c.rcode);
    EXPECT_EQ(r->QType, 255);
    EXPECT_EQ(r->FlagNames(), c.names);
  }
}

// ---------------------------------------------------------------------------
// Names.

// A name "a" at offset 0 followed by pointers, each to the one before it: the
// pointer at 3 + 2(k-1) leads through k pointers to the name.
Bytes PointerChain(int n) {
  Bytes out = Name({"a"});
  for (int k = 1; k <= n; k++) {
    Bytes p = Ptr(static_cast<uint16_t>(k == 1 ? 0 : 3 + 2 * (k - 2)));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

struct NameCase {
  const char* name;
  Bytes msg;
  size_t off;
  // Either the text and next offset, or the error.
  std::string text;
  size_t next;
  const base::Error* err;
};

std::vector<NameCase> NameCases() {
  // example.com at 0 (13 bytes), then at 13 "www" + pointer to 0, then junk.
  const Bytes shared = Cat({Name({"example", "com"}), Labels({"www"}), Ptr(0), {9, 9, 9}});
  // 192 bytes of labels at 0, reached through a pointer after more labels:
  // the running length counts the labels on both sides of the pointer.
  const Bytes long192 = Name({Repeat('a', 63), Repeat('b', 63), Repeat('c', 63)});
  const std::string text192 = Repeat('a', 63) + "." + Repeat('b', 63) + "." + Repeat('c', 63);
  // A name at 300, far enough that its pointer needs the high six bits.
  Bytes far(300, 0);
  far = Cat({far, Name({"far"}), Ptr(300)});

  return {
      {"labels then pointer", shared, 13, "www.example.com", 19, nullptr},
      {"pointer first: next is right after it", shared, 17, "example.com", 19, nullptr},
      {"plain name", shared, 0, "example.com", 13, nullptr},
      {"root", {0, 0xFF}, 0, "", 1, nullptr},
      {"63-byte label", Name({Repeat('x', 63)}), 0, Repeat('x', 63), 65, nullptr},
      {"pointer with high bits", far, 305, "far", 307, nullptr},
      {"16 pointers", PointerChain(16), 33, "a", 35, nullptr},
      {"17 pointers", PointerChain(17), 35, "", 0, &ErrMalformed()},
      {"255 across a pointer", Cat({long192, Labels({Repeat('d', 62)}), Ptr(0)}), 193,
       Repeat('d', 62) + "." + text192, 258, nullptr},
      {"256 across a pointer", Cat({long192, Labels({Repeat('d', 63)}), Ptr(0)}), 193, "", 0,
       &ErrMalformed()},
      {"pointer to itself", {0xC0, 0x00}, 0, "", 0, &ErrMalformed()},
      {"pointer forward", Cat({Ptr(2), Name({"a"})}), 0, "", 0, &ErrMalformed()},
      // A loop needs one pointer that does not go backwards.
      {"pointer loop", Cat({Name({"a"}), Ptr(5), Ptr(3)}), 5, "", 0, &ErrMalformed()},
      {"label type 01", {0x40, 0}, 0, "", 0, &ErrMalformed()},
      {"label type 10", {0x80, 0}, 0, "", 0, &ErrMalformed()},
      {"pointer cut", {1, 'a', 0xC0}, 0, "", 0, &ErrTooShort()},
      {"label cut", {5, 'a', 'b'}, 0, "", 0, &ErrTooShort()},
      {"no root label", {1, 'a'}, 0, "", 0, &ErrTooShort()},
      {"offset at the end", {0}, 1, "", 0, &ErrTooShort()},
      {"offset past the end", {0}, 7, "", 0, &ErrTooShort()},
      {"empty message", {}, 0, "", 0, &ErrTooShort()},
  };
}

TEST(DnsReadName, Table) {
  for (const NameCase& c : NameCases()) {
    SCOPED_TRACE(c.name);
    auto r = readName(c.msg, c.off);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value()) << r->text;
      EXPECT_EQ(r.error(), *c.err);
      EXPECT_EQ(r.error().reason, c.err->reason);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->next, c.next);
  }
}

// ---------------------------------------------------------------------------
// Texts.

TEST(DnsTexts, TypeName) {
  struct Case {
    uint16_t type;
    const char* text;
  } kCases[] = {
      {1, "A"},       {2, "NS"},        {5, "CNAME"},
      {6, "SOA"},     {12, "PTR"},      {15, "MX"},
      {16, "TXT"},    {28, "AAAA"},     {33, "SRV"},
      {35, "NAPTR"},  {43, "DS"},       {48, "DNSKEY"},
      {64, "SVCB"},   {65, "HTTPS"},    {255, "ANY"},
      {257, "CAA"},   {0, "TYPE0"},     {3, "TYPE3"},
      {99, "TYPE99"}, {256, "TYPE256"}, {65535, "TYPE65535"},
  };
  for (const Case& c : kCases) EXPECT_EQ(TypeName(c.type), c.text) << c.type;
}

TEST(DnsTexts, RcodeName) {
  struct Case {
    uint8_t code;
    const char* text;
  } kCases[] = {
      {0, "NOERROR"}, {1, "FORMERR"}, {2, "SERVFAIL"}, {3, "NXDOMAIN"}, {4, "NOTIMP"},
      {5, "REFUSED"}, {6, "RCODE6"},  {9, "RCODE9"},   {15, "RCODE15"}, {255, "RCODE255"},
  };
  for (const Case& c : kCases) EXPECT_EQ(RcodeName(c.code), c.text) << int{c.code};
}

TEST(DnsTexts, FlagNames) {
  struct Case {
    uint16_t flags;
    const char* text;
  } kCases[] = {
      {0x0000, ""},
      {0x8180, "QR,RD,RA"},
      {0xFFFF, "QR,AA,TC,RD,RA,AD,CD"},
      // Opcode (0x7800), Z (0x0040) and the response code bits are not flags.
      {0x784F, ""},
      {0x8000, "QR"},
      {0x0400, "AA"},
      {0x0200, "TC"},
      {0x0100, "RD"},
      {0x0080, "RA"},
      {0x0020, "AD"},
      {0x0010, "CD"},
      {0x0430, "AA,AD,CD"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FlagNames(c.flags), c.text) << c.flags;
    EXPECT_EQ(FlagNamesText(c.flags).view(), c.text) << c.flags;
    Message m;
    m.Flags = c.flags;
    EXPECT_EQ(m.FlagNames(), c.text) << c.flags;
  }
}

// ---------------------------------------------------------------------------
// Regenerates the fuzzer's seed corpus from the tables above when
// FW_DNSPARSE_CORPUS_DIR names a directory; skipped otherwise.
TEST(DnsParseCorpus, Write) {
  const char* dir = std::getenv("FW_DNSPARSE_CORPUS_DIR");
  if (dir == nullptr) GTEST_SKIP() << "FW_DNSPARSE_CORPUS_DIR not set";
  int n = 0;
  auto write = [&](const Bytes& b) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%03d", n++);
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  for (const ParseCase& c : ParseCases()) write(c.wire);
  for (const ErrorCase& c : ErrorCases()) write(c.wire);
  for (const PointerCase& c : PointerRefusals()) {
    write(Cat({Header(7, kQuery, 1, 0), c.at(12), U16(1), U16(1)}));
    write(Response(3, {RR(Ptr(12), 1, A(192, 0, 2, 1)), RR(c.at(49), 1, A(192, 0, 2, 2)),
                       RR(Ptr(12), 1, A(192, 0, 2, 3))}));
  }
}

}  // namespace
}  // namespace dnsparse
