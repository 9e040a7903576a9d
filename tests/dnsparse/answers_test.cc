#include "dnsparse/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dnsparse/dnsparse.h"
#include "dnsparse/wire_builder.h"
#include "net/ip.h"

namespace dnsparse {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Header;
using testing::kQuery;
using testing::kResponse;
using testing::Name;
using testing::Ptr;
using testing::Q;
using testing::RR;
using testing::U16;
using testing::U32;

constexpr uint16_t kA = 1, kCNAME = 5, kAAAA = 28, kTXT = 16;

Bytes V6(std::string_view text) {
  const auto a = net::IPAddr::Parse(text);
  return Bytes(a->bytes(), a->bytes() + 16);
}

struct Got {
  std::string addr;
  uint32_t ttl;
  bool operator==(const Got&) const = default;
};

// Parses `msg` as the DNS handler does, then walks its answers from where
// the parser stopped; the parse is returned for its header and question.
Message Walk(const Bytes& msg, Answers& a) {
  const auto m = Parse(msg);
  EXPECT_TRUE(m.has_value());
  if (!m) return {};
  WalkAnswers(msg, *m, a);
  return *m;
}

std::vector<Got> Addrs(const Answers& a) {
  std::vector<Got> v;
  for (const AddressAnswer& x : a.Addrs()) v.push_back({x.Addr.String(), x.TTL});
  return v;
}

// The question "www.example.com" sits at offset 12 in every message below.
const Bytes kWWW = Name({"www", "example", "com"});
const Bytes kCDN = Name({"edge", "cdn", "net"});
const Bytes kCDN2 = Name({"e1", "akam", "net"});

TEST(WalkAnswers, FollowsTheQuestionsChain) {
  struct Case {
    const char* name;
    Bytes msg;
    std::vector<Got> want;
    size_t cnames;
  };
  const Case cases[] = {
      {"plain A records",
       Cat({Header(1, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(12), kA, 60, {192, 0, 2, 1}),
            RR(Ptr(12), kA, 30, {192, 0, 2, 2})}),
       {{"192.0.2.1", 60}, {"192.0.2.2", 30}},
       0},
      {"two CNAMEs in order; TTL is the smallest on the way",
       Cat({Header(2, kResponse, 1, 3), Q(kWWW, kA), RR(Ptr(12), kCNAME, 300, kCDN),
            RR(kCDN, kCNAME, 20, kCDN2), RR(kCDN2, kA, 100, {198, 51, 100, 7})}),
       {{"198.51.100.7", 20}},
       2},
      {"chain listed backwards",
       Cat({Header(3, kResponse, 1, 3), Q(kWWW, kA), RR(kCDN2, kA, 100, {198, 51, 100, 7}),
            RR(kCDN, kCNAME, 50, kCDN2), RR(Ptr(12), kCNAME, 300, kCDN)}),
       {{"198.51.100.7", 50}},
       2},
      {"address of an unrelated owner left out",
       Cat({Header(4, kResponse, 1, 2), Q(kWWW, kA), RR(kCDN, kA, 60, {203, 0, 113, 9}),
            RR(Ptr(12), kA, 60, {192, 0, 2, 1})}),
       {{"192.0.2.1", 60}},
       0},
      {"AAAA, mapped AAAA as IPv4, other types skipped",
       Cat({Header(5, kResponse, 1, 3), Q(kWWW, kAAAA), RR(Ptr(12), kAAAA, 60, V6("2001:db8::1")),
            RR(Ptr(12), kTXT, 60, {1, 'x'}), RR(Ptr(12), kAAAA, 60, V6("::ffff:192.0.2.5"))}),
       {{"2001:db8::1", 60}, {"192.0.2.5", 60}},
       0},
      {"other class ignored, top-bit TTL is zero",
       Cat({Header(6, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(12), kA, 60, {192, 0, 2, 1}, 3),
            RR(Ptr(12), kA, 0x80000001u, {192, 0, 2, 2})}),
       {{"192.0.2.2", 0}},
       0},
      {"CNAME loop ends",
       Cat({Header(7, kResponse, 1, 3), Q(kWWW, kA), RR(Ptr(12), kCNAME, 60, kCDN),
            RR(kCDN, kCNAME, 60, Ptr(12)), RR(kCDN, kA, 60, {192, 0, 2, 3})}),
       {{"192.0.2.3", 60}},
       1},
      {"damaged record ends the walk",
       Cat({Header(8, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(12), kA, 60, {192, 0, 2, 1}),
            Ptr(12), U16(kA), U16(1), U32(60), U16(4), {192, 0}}),
       {{"192.0.2.1", 60}},
       0},
      {"chain listed backwards, then a damaged record: the second pass finds both",
       Cat({Header(17, kResponse, 1, 4), Q(kWWW, kA), RR(Ptr(12), kA, 60, {192, 0, 2, 20}),
            RR(kCDN, kA, 50, {192, 0, 2, 21}), RR(Ptr(12), kCNAME, 300, kCDN), Ptr(12), U16(kA),
            U16(1), U32(60), U16(4), {192, 0}}),
       {{"192.0.2.20", 60}, {"192.0.2.21", 50}},
       1},
      // The question is 17 bytes at 12; its class and type end at 33, so the
      // first record's data starts at 45 (owner pointer 2, fixed part 10).
      {"owners compressed to the CNAME's target, as servers send them",
       Cat({Header(10, kResponse, 1, 3), Q(kWWW, kA), RR(Ptr(12), kCNAME, 300, kCDN),
            RR(Ptr(45), kA, 30, {192, 0, 2, 8}), RR(Ptr(45), kA, 60, {192, 0, 2, 9})}),
       {{"192.0.2.8", 30}, {"192.0.2.9", 60}},
       1},
      {"owner pointing at a target that ends in a pointer itself",
       Cat({Header(11, kResponse, 1, 2), Q(kWWW, kA),
            RR(Ptr(12), kCNAME, 300, Cat({Bytes{4, 'e', 'd', 'g', 'e'}, Ptr(16)})),
            RR(Ptr(45), kA, 60, {192, 0, 2, 10})}),
       {{"192.0.2.10", 60}},
       1},
      {"owner pointing into the middle of a chain name is another name",
       Cat({Header(12, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(16), kA, 60, {192, 0, 2, 11}),
            RR(Ptr(12), kA, 60, {192, 0, 2, 12})}),
       {{"192.0.2.12", 60}},
       0},
      // Names are compared as the parser spells them: ASCII case folded,
      // labels joined by dots, however each one is encoded.
      {"owners and targets in other letter case, spelled out or compressed",
       Cat({Header(14, kResponse, 1, 4), Q(kWWW, kA), RR(Name({"WWW", "Example", "COM"}), kCNAME,
            300, Name({"Edge", "CDN", "net"})), RR(Name({"edge", "cdn", "NET"}), kCNAME, 60,
            Name({"www", "EXAMPLE", "com"})), RR(Name({"EDGE", "cdn", "net"}), kA, 30,
            {192, 0, 2, 15}), RR(Ptr(12), kA, 90, {192, 0, 2, 16})}),
       {{"192.0.2.15", 30}, {"192.0.2.16", 90}},
       1},
      {"a label holding a dot spells the same text as two labels",
       Cat({Header(15, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(12), kCNAME, 300, Name({"a.b", "c"})),
            RR(Name({"a", "b.c"}), kA, 60, {192, 0, 2, 17})}),
       {{"192.0.2.17", 60}},
       1},
      {"target ending in a pointer matched by an owner spelled out",
       Cat({Header(16, kResponse, 1, 3), Q(kWWW, kA),
            RR(Ptr(12), kCNAME, 300, Cat({Bytes{4, 'e', 'd', 'g', 'e'}, Ptr(16)})),
            RR(Name({"edge", "example", "com"}), kA, 40, {192, 0, 2, 18}),
            RR(Name({"edge", "example", "org"}), kA, 40, {192, 0, 2, 19})}),
       {{"192.0.2.18", 40}},
       1},
      {"owner pointing forwards ends the walk",
       Cat({Header(13, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(12), kA, 60, {192, 0, 2, 13}),
            RR(Ptr(60), kA, 60, {192, 0, 2, 14})}),
       {{"192.0.2.13", 60}},
       0},
      {"query has no addresses",
       Cat({Header(9, kQuery, 1, 1), Q(kWWW, kA), RR(Ptr(12), kA, 60, {192, 0, 2, 1})}),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    EXPECT_EQ(Walk(c.msg, a).Question, "www.example.com");
    EXPECT_EQ(Addrs(a), c.want);
    EXPECT_EQ(a.CNAMEs(), c.cnames);
  }
}

TEST(WalkAnswers, StartsWhereTheParserStoppedAndKeepsItsLimits) {
  Bytes msg = Cat({Header(0xBEEF, kResponse | 3, 1, 12), Q(kWWW, kAAAA)});
  for (uint8_t i = 0; i < 12; i++) msg = Cat({msg, RR(Ptr(12), kA, 60, {10, 0, 0, i})});
  Answers a;
  const Message m = Walk(msg, a);
  EXPECT_EQ(m.QClass, 1);
  EXPECT_EQ(m.AnswerCount, 12);
  EXPECT_EQ(m.AnswersAt, 12u + kWWW.size() + 4);
  EXPECT_EQ(a.Addrs().size(), kMaxAddressAnswers);
  EXPECT_EQ(a.Addrs().back().Addr.String(), "10.0.0.7");

  // A second question (class CH) is stepped over by the parser; the walk
  // begins after it, and the first question's class is the one that counts.
  const Bytes two = Cat({Header(2, kResponse, 2, 2), Q(kWWW, kA), kCDN, U16(kA), U16(3),
                         RR(Ptr(12), kA, 60, {192, 0, 2, 1}, 3),
                         RR(Ptr(12), kA, 60, {192, 0, 2, 2})});
  EXPECT_EQ(Walk(two, a).AnswersAt, 12u + kWWW.size() + 4 + kCDN.size() + 4);
  EXPECT_EQ(Addrs(a), (std::vector<Got>{{"192.0.2.2", 60}}));

  // A message whose parse is not of these bytes, past their end, has nothing.
  Message wrong = m;
  wrong.AnswersAt = msg.size() + 1;
  WalkAnswers(msg, wrong, a);
  EXPECT_TRUE(a.Addrs().empty());
}

}  // namespace
}  // namespace dnsparse
