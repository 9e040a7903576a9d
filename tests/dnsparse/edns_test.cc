#include "dnsparse/edns.h"

#include <gtest/gtest.h>

#include "dnsparse/wire_builder.h"

namespace dnsparse {
namespace {

using namespace testing;

// An OPT record (owner the root, class the payload size) with the options.
Bytes OPT(const Bytes& options) { return RR(Root(), 41, 0, options, 1232); }

Bytes Subnet(uint16_t family, uint8_t source, const Bytes& addr) {
  const Bytes data = Cat({U16(family), {source, 0}, addr});
  return Cat({U16(8), U16(static_cast<uint16_t>(data.size())), data});
}

struct Read {
  SubnetRead r;
  std::string text;
};

Read ReadOf(const Bytes& msg) {
  auto m = Parse(msg);
  if (!m) return {SubnetRead::kMalformed, "parse: " + m.error().text()};
  ClientSubnet s;
  const SubnetRead r = ReadClientSubnet(msg, *m, &s);
  return {r, r == SubnetRead::kFound ? s.Text() : ""};
}

TEST(DnsparseClientSubnet, FoundAbsentAndMalformed) {
  const Bytes q = Q(Name({"www", "example", "test"}), 1);
  const Bytes cookie = Cat({U16(10), U16(8), {1, 2, 3, 4, 5, 6, 7, 8}});
  struct Case {
    const char* name;
    Bytes msg;
    SubnetRead want;
    const char* text;
  } const kCases[] = {
      {"query with a v4 /24", Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Subnet(1, 24, {198, 51, 100}))}),
       SubnetRead::kFound, "198.51.100.0/24"},
      {"v6 /56 beside a cookie",
       Cat({Header(1, kQuery, 1, 0, 0, 1), q,
            OPT(Cat({cookie, Subnet(2, 56, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0x12})}))}),
       SubnetRead::kFound, "2001:db8:0:1200::/56"},
      {"response after answers and authority",
       Cat({Header(1, kResponse, 1, 1, 1, 1), q, RR(Ptr(12), 1, A(203, 0, 113, 7)),
            RR(Name({"example", "test"}), 2, Name({"ns", "example", "test"})),
            OPT(Subnet(1, 20, {10, 1, 16}))}),
       SubnetRead::kFound, "10.1.16.0/20"},
      {"/0", Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Subnet(1, 0, {}))}), SubnetRead::kFound,
       "0.0.0.0/0"},
      {"no additional records", Cat({Header(1, kQuery, 1, 0), q}), SubnetRead::kNone, ""},
      {"OPT without a subnet", Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(cookie)}),
       SubnetRead::kNone, ""},
      {"address longer than its prefix",
       Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Subnet(1, 16, {10, 1, 2}))}),
       SubnetRead::kMalformed, ""},
      {"bits past the prefix set", Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Subnet(1, 20, {10, 1, 17}))}),
       SubnetRead::kMalformed, ""},
      {"prefix longer than the family", Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Subnet(1, 33, {1, 2, 3, 4, 5}))}),
       SubnetRead::kMalformed, ""},
      {"unknown family", Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Subnet(3, 8, {1}))}),
       SubnetRead::kMalformed, ""},
      {"option running past its record",
       Cat({Header(1, kQuery, 1, 0, 0, 1), q, OPT(Cat({U16(8), U16(40), {0, 1, 24, 0}}))}),
       SubnetRead::kMalformed, ""},
      {"two OPT records", Cat({Header(1, kQuery, 1, 0, 0, 2), q, OPT(cookie), OPT(Subnet(1, 8, {10}))}),
       SubnetRead::kMalformed, ""},
      {"OPT not owned by the root",
       Cat({Header(1, kQuery, 1, 0, 0, 1), q, RR(Name({"x"}), 41, 0, Subnet(1, 8, {10}), 512)}),
       SubnetRead::kMalformed, ""},
      {"additional count past the end", Cat({Header(1, kQuery, 1, 0, 0, 3), q, OPT(Subnet(1, 8, {10}))}),
       SubnetRead::kMalformed, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadOf(c.msg);
    EXPECT_EQ(r.r, c.want) << r.text;
    EXPECT_EQ(r.text, c.text);
    // Whatever the OPT record holds, the message itself parses as before.
    EXPECT_TRUE(Parse(c.msg));
  }
}

}  // namespace
}  // namespace dnsparse
