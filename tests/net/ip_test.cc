/*
 * Checks IP addresses and prefixes through their text: what parses, how it is printed, and the
 * exact message when it is refused. The rest covers comparison, hashing, unmapping and
 * containment. Two rules run through these tests: an IPv4-mapped IPv6 address differs from its
 * IPv4 form until Unmap is called, and the zone is part of an address's identity.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace net {
namespace {

// On bad input it records a failure and returns the default address, so the test goes on without
// reading an empty result.
IPAddr A(std::string_view s) {
  auto r = IPAddr::Parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(IPAddr());
}

TEST(IPAddr, TextIsRfc5952) {
  struct Case {
    const char* in;
    const char* want;
  } kCases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      // A lone zero group is never shortened to "::" (RFC 5952 4.2.2).
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // The longest run wins; at equal length the first one (4.2.3).
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      // glibc's inet_ntop writes "::192.168.0.1" (the deprecated
      // IPv4-compatible form); only mapped addresses keep the dotted tail.
      {"::192.168.0.1", "::c0a8:1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"abcd:ef01::", "abcd:ef01::"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(A(c.in).String(), c.want);
  }
  // A default address is neither IPv4 nor IPv6 and still has a text.
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(IPAddr, ParseRefusesMalformed) {
  // Among these, "1:2:3:4:5:6:7::8" already has eight groups, so "::" would stand for none. An
  // octet may not have a leading zero, and a zone needs an IPv6 address and a name.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
                          " 1.2.3.4", "1.2.3.4%eth0", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3",
                          "12345::", "1:2:3:4:5:6:7::8", "fe80::1%", "::ffff:1.2.3", "g::1",
                          "1:", ":1", "1:2:3:4:5:6:7:8::"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IPAddr::Parse(bad).has_value());
  }
  EXPECT_EQ(IPAddr::Parse("x").error().msg, R"(ParseAddr("x"): unable to parse IP)");
}

TEST(IPAddr, UnmapAndCompare) {
  const IPAddr mapped = A("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), A("10.1.2.3"));
  EXPECT_NE(mapped, A("10.1.2.3"));  // unmapping is explicit
  EXPECT_EQ(A("2001:db8::1").Unmap(), A("2001:db8::1"));

  // Order: IPv4 before IPv6, then value, then zone.
  EXPECT_LT(A("255.255.255.255"), A("::"));
  EXPECT_LT(A("10.0.0.2"), A("10.0.0.10"));
  EXPECT_LT(A("fe80::1"), A("fe80::1%a"));
  EXPECT_LT(A("fe80::1%a"), A("fe80::1%b"));
  EXPECT_NE(A("fe80::1%a"), A("fe80::1"));

  // Equality and hash both take in the zone, so fe80::1 counts once for each zone and is not found
  // without one.
  std::unordered_set<IPAddr> set{A("10.0.0.1"), A("fe80::1%a"), A("fe80::1%b")};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.count(A("fe80::1%b")));
  EXPECT_FALSE(set.count(A("fe80::1")));
  EXPECT_TRUE(A("127.0.0.53").IsLoopback());
  EXPECT_TRUE(A("::1").IsLoopback());
}

TEST(Prefix, ParseMasksAndRefuses) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "10.0.0.0/8");
  // 33 bits are two whole groups and the top bit of the third, so ffff becomes 8000.
  EXPECT_EQ(Prefix::Parse("2001:db8:ffff::1/33")->String(), "2001:db8:8000::/33");
  EXPECT_EQ(Prefix::Parse("0.0.0.0/0")->String(), "0.0.0.0/0");
  EXPECT_EQ(Prefix::Parse("::1/128")->String(), "::1/128");

  struct Bad {
    const char* in;
    const char* msg;
  } kBad[] = {
      {"10.0.0.1", R"(ParsePrefix("10.0.0.1"): no '/')"},
      {"10.0.0.0/33", R"(ParsePrefix("10.0.0.0/33"): bad bits after slash: "33")"},
      {"10.0.0.0/", R"(ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/08", R"(ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"::/129", R"(ParsePrefix("::/129"): bad bits after slash: "129")"},
      {"fe80::%eth0/64", R"(ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"x/8", R"(ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP)"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.in);
    auto r = Prefix::Parse(c.in);
    // Must stop here on a success, as there would be no error to read below.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, c.msg);
  }
}

TEST(Prefix, ContainsIsFamilyStrict) {
  const Prefix v4 = *Prefix::Parse("127.0.0.0/8");
  const Prefix v6 = *Prefix::Parse("::1/128");
  const Prefix all4 = *Prefix::Parse("0.0.0.0/0");
  EXPECT_TRUE(v4.Contains(A("127.0.0.53")));
  EXPECT_FALSE(v4.Contains(A("128.0.0.1")));
  EXPECT_FALSE(v4.Contains(A("::ffff:127.0.0.1")));  // caller unmaps first
  EXPECT_TRUE(v6.Contains(A("::1")));
  // A prefix has no zone, so an address with one is outside it even when all its bits match.
  EXPECT_FALSE(v6.Contains(A("::1%lo")));
  EXPECT_TRUE(all4.Contains(A("203.0.113.9")));
  // A length of 0 matches every IPv4 address but still no IPv6 address.
  EXPECT_FALSE(all4.Contains(A("::")));
  EXPECT_TRUE(Prefix::Parse("192.168.0.0/23")->Contains(A("192.168.1.255")));
  EXPECT_FALSE(Prefix::Parse("192.168.0.0/23")->Contains(A("192.168.2.0")));
}

}  // namespace
}  // namespace net
