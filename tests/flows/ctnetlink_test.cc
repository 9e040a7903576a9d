// Decoding of ctnetlink messages and datagrams from hand-built bytes.
#include "flows/ctnetlink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "flows/ct_builder.h"

namespace flows {
namespace {

using testing::BuildCt;
using testing::CtParams;
using testing::CtType;
using testing::ExpType;
using testing::kCreate;
using testing::MsgBuilder;

// Passes the vector's real size, not the length in the header, so a test can shorten a buffer
// without patching nlmsg_len.
base::Result<CtEvent> Decode(const std::vector<uint8_t>& m) {
  return decodeMessage(m.data(), m.size());
}

// For a conntrack "new" message, either NLM_F_CREATE or NLM_F_EXCL is enough to make it kNew; with
// neither it is an update, whatever other flags are set. The expectation cases get the same body,
// tuples included, and must still report no flow.
TEST(DecodeMessage, KindFollowsTypeAndFlags) {
  struct Case {
    const char* name;
    uint16_t type;
    uint16_t flags;
    CtEventKind kind;
    bool hasFlow;
  } kCases[] = {
      {"new create+excl", CtType(IPCTNL_MSG_CT_NEW), kCreate, CtEventKind::kNew, true},
      {"new create only", CtType(IPCTNL_MSG_CT_NEW), NLM_F_CREATE, CtEventKind::kNew, true},
      {"new excl only", CtType(IPCTNL_MSG_CT_NEW), NLM_F_EXCL, CtEventKind::kNew, true},
      {"new without flags is update", CtType(IPCTNL_MSG_CT_NEW), 0, CtEventKind::kUpdate, true},
      {"update ignores other flags", CtType(IPCTNL_MSG_CT_NEW), NLM_F_REPLACE | NLM_F_ACK,
       CtEventKind::kUpdate, true},
      {"delete", CtType(IPCTNL_MSG_CT_DELETE), 0, CtEventKind::kDestroy, true},
      {"expectation new", ExpType(IPCTNL_MSG_EXP_NEW), kCreate, CtEventKind::kExpNew, false},
      {"expectation delete", ExpType(IPCTNL_MSG_EXP_DELETE), 0, CtEventKind::kExpDestroy, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CtParams s;
    s.type = c.type;
    s.flags = c.flags;
    s.src = "192.0.2.1";
    s.dst = "192.0.2.10";
    auto ev = Decode(BuildCt(s));
    // The assertion has to come before any use of `ev->`, since a failed result holds no event.
    // The error text is evaluated only on failure.
    ASSERT_TRUE(ev) << ev.error().msg;
    EXPECT_EQ(ev->kind, c.kind);
    EXPECT_EQ(ev->hasFlow, c.hasFlow);
  }
}

// The type numbers in the errors are (subsystem << 8) | message: 257 is 1 << 8 | 1, and 768 is 3
// << 8. The cases also fix the order of checks: 15 bytes are truncated before a type can be read,
// while 16 zero bytes are a whole header and fail on type 0, not on the absent nfgenmsg.
TEST(DecodeMessage, RefusesWhatIsNotAConntrackEvent) {
  // A conntrack type with no room for its nfgenmsg.
  std::vector<uint8_t> noNfgen = MsgBuilder(CtType(IPCTNL_MSG_CT_NEW), kCreate).Bytes();
  // 18 bytes keep the 16-byte header whole and cut the 4-byte nfgenmsg in half.
  noNfgen.resize(18);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string error;
  } kCases[] = {
      {"conntrack get", MsgBuilder(CtType(IPCTNL_MSG_CT_GET), 0).Bytes(),
       "flows: unexpected netlink message type 257"},
      {"other subsystem", MsgBuilder(NFNL_SUBSYS_QUEUE << 8, 0).Bytes(),
       "flows: unexpected netlink message type 768"},
      {"noop", MsgBuilder(NLMSG_NOOP, 0).Bytes(), "flows: unexpected netlink message type 1"},
      {"header only", std::vector<uint8_t>(16, 0), "flows: unexpected netlink message type 0"},
      {"short header", std::vector<uint8_t>(15, 0), "flows: truncated netlink message"},
      {"no nfgenmsg", noNfgen, "flows: truncated netlink message"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = Decode(c.msg);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().msg, c.error);
  }
}

// Laid out by hand because an error message has no nfgenmsg: length at offset 0, type at 4, and
// the error number at 16, straight after the header.
TEST(DecodeMessage, NetlinkErrorCarriesItsErrno) {
  std::vector<uint8_t> m(20, 0);
  const uint32_t len = 20;
  const uint16_t type = NLMSG_ERROR;
  // The kernel sends the number negated, while the decoded error must carry the positive ENOBUFS.
  const int32_t err = -ENOBUFS;
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 16, &err, 4);
  auto ev = Decode(m);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().msg, "flows: netlink error: No buffer space available");
  EXPECT_EQ(ev.error().code, ENOBUFS);  // what the watcher counts overruns by
  // Leaves two of the error number's four bytes, which must count as truncation and not be read as
  // a number.
  m.resize(18);
  EXPECT_EQ(decodeMessage(m.data(), m.size()).error().msg, "flows: truncated netlink message");
}

TEST(DecodeMessage, ReadsOpeningTupleAndCounters) {
  CtParams s;
  s.type = CtType(IPCTNL_MSG_CT_DELETE);
  s.flags = 0;
  s.src = "2001:db8::1";
  s.dst = "2001:db8::99";
  s.proto = 17;
  s.srcPort = 0xabcd;
  s.dstPort = 53;
  s.origBytes = 0x0102030405060708;
  s.replyBytes = 900;
  auto ev = Decode(BuildCt(s));
  ASSERT_TRUE(ev) << ev.error().msg;
  EXPECT_EQ(ev->flow.src.String(), "2001:db8::1");
  EXPECT_EQ(ev->flow.dst.String(), "2001:db8::99");
  EXPECT_EQ(ev->flow.proto, 17);
  EXPECT_EQ(ev->flow.srcPort, 0xabcd);
  EXPECT_EQ(ev->flow.dstPort, 53);
  EXPECT_EQ(ev->flow.origBytes, 0x0102030405060708u);
  EXPECT_EQ(ev->flow.replyBytes, 900u);
  EXPECT_FALSE(ev->flow.hasICMP);
  EXPECT_FALSE(ev->flow.hasICMPv6);
}

TEST(DecodeMessage, IcmpNeedsBothTypeAndCode) {
  struct Case {
    const char* name;
    int type, code, type6, code6;
    bool icmp, icmp6;
  } kCases[] = {
      {"icmp", 8, 0, -1, -1, true, false},
      {"icmp type only", 8, -1, -1, -1, false, false},
      {"icmp code only", -1, 0, -1, -1, false, false},
      {"icmpv6", -1, -1, 128, 0, false, true},
      {"icmpv6 type only", -1, -1, 128, -1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CtParams s;
    s.src = "192.0.2.1";
    s.dst = "192.0.2.2";
    s.proto = c.type6 >= 0 ? 58 : 1;
    s.icmpType = c.type;
    s.icmpCode = c.code;
    s.icmp6Type = c.type6;
    s.icmp6Code = c.code6;
    auto ev = Decode(BuildCt(s));
    ASSERT_TRUE(ev) << ev.error().msg;
    EXPECT_EQ(ev->flow.hasICMP, c.icmp);
    EXPECT_EQ(ev->flow.hasICMPv6, c.icmp6);
  }
}

// These messages hold nothing but counters, so the test also shows that a message without tuples
// decodes.
TEST(DecodeMessage, AcceptsOldThirtyTwoBitCounters) {
  MsgBuilder b(CtType(IPCTNL_MSG_CT_DELETE), 0);
  b.Begin(CTA_COUNTERS_ORIG).BE32(CTA_COUNTERS32_BYTES, 300).End();
  b.Begin(CTA_COUNTERS_REPLY).BE32(CTA_COUNTERS32_BYTES, 900).End();
  auto ev = Decode(b.Bytes());
  ASSERT_TRUE(ev) << ev.error().msg;
  EXPECT_EQ(ev->flow.origBytes, 300u);
  EXPECT_EQ(ev->flow.replyBytes, 900u);
}

// Each case has one attribute whose length is wrong for where it sits or what
// it holds. All must be refused, not half-read.
TEST(DecodeMessage, RefusesAttributesWithBadLengths) {
  const uint8_t three[3] = {1, 2, 3};
  const uint8_t fifteen[15] = {};
  // The first byte alone would be a valid protocol number, so a decoder that read one byte without
  // checking the size would wrongly succeed.
  const uint8_t two[2] = {6, 0};
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  } kCases[] = {
      {"v4 source of 3 bytes",
       MsgBuilder(CtType(0), kCreate)
           .Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_IP).Put(CTA_IP_V4_SRC, three, 3).End().End()
           .Bytes()},
      {"v6 destination of 15 bytes",
       MsgBuilder(CtType(0), kCreate)
           .Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_IP).Put(CTA_IP_V6_DST, fifteen, 15).End().End()
           .Bytes()},
      {"protocol number of 2 bytes",
       MsgBuilder(CtType(0), kCreate)
           .Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_PROTO).Put(CTA_PROTO_NUM, two, 2).End().End()
           .Bytes()},
      {"port of 1 byte",
       MsgBuilder(CtType(0), kCreate)
           .Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_PROTO).U8(CTA_PROTO_SRC_PORT, 1).End().End()
           .Bytes()},
      {"icmp code of 2 bytes",
       MsgBuilder(CtType(0), kCreate)
           .Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_PROTO).BE16(CTA_PROTO_ICMP_CODE, 1).End().End()
           .Bytes()},
      {"64-bit byte counter of 4 bytes",
       MsgBuilder(CtType(2), 0).Begin(CTA_COUNTERS_ORIG).BE32(CTA_COUNTERS_BYTES, 1).End().Bytes()},
      {"32-bit byte counter of 8 bytes",
       MsgBuilder(CtType(2), 0).Begin(CTA_COUNTERS_REPLY).BE64(CTA_COUNTERS32_BYTES, 1).End()
           .Bytes()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ev = Decode(c.msg);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().msg, "flows: malformed conntrack message");
  }
}

// Attribute headers that lie about their size, at the top level and inside
// nests: the decoder must stop at the container's end.
TEST(DecodeMessage, RefusesAttributeHeadersOutsideTheirContainer) {
  CtParams s;
  s.src = "192.0.2.1";
  s.dst = "192.0.2.10";
  s.srcPort = 1;
  s.dstPort = 2;
  const std::vector<uint8_t> good = BuildCt(s);
  // Offsets: 20 = CTA_TUPLE_ORIG header, 24 = CTA_TUPLE_IP, 28 = CTA_IP_V4_SRC.
  struct Case {
    const char* name;
    size_t at;
    uint16_t len;
  } kCases[] = {
      {"top-level length beyond message", 20, 0xfff0},
      {"top-level length below header", 20, 3},
      {"nested ip beyond its tuple", 24, 200},
      {"address beyond its nest", 28, 40},
      {"address length zero", 28, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one patched length does not carry over into the next.
    std::vector<uint8_t> m = good;
    std::memcpy(m.data() + c.at, &c.len, 2);
    auto ev = Decode(m);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().msg, "flows: malformed conntrack message");
  }
}

TEST(DecodeMessage, IgnoresAttributesItDoesNotRead) {
  // Odd sizes in attributes the watcher never reads are none of its business.
  const uint8_t odd[3] = {1, 2, 3};
  MsgBuilder b(CtType(IPCTNL_MSG_CT_NEW), kCreate);
  // Covers a known attribute of the wrong size, an unknown type and an empty payload, all ahead of
  // the tuple, so the decoder must step over them by length and padding to reach the addresses.
  b.Put(CTA_STATUS, odd, 3).Put(999, odd, 3).Put(CTA_MARK, nullptr, 0);
  b.Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_IP).Addr(true, testing::MustAddr("192.0.2.1"));
  b.Addr(false, testing::MustAddr("192.0.2.2")).Put(77, odd, 1).End();
  // An empty nest is just a 4-byte header, the smallest valid attribute.
  b.Begin(CTA_TUPLE_ZONE).End().End();
  auto ev = Decode(b.Bytes());
  ASSERT_TRUE(ev) << ev.error().msg;
  EXPECT_EQ(ev->flow.src.String(), "192.0.2.1");
  EXPECT_EQ(ev->flow.dst.String(), "192.0.2.2");
}

// Every prefix of a full message, each in a heap block of exactly its size so
// that a read past the end shows under the address sanitizer.
TEST(DecodeMessage, EveryTruncationStaysInsideTheBuffer) {
  CtParams s;
  s.type = CtType(IPCTNL_MSG_CT_DELETE);
  s.src = "2001:db8::1";
  s.dst = "2001:db8::2";
  s.srcPort = 1;
  s.dstPort = 2;
  s.origBytes = 10;
  s.replyBytes = 20;
  const std::vector<uint8_t> full = BuildCt(s);
  // The whole message has to decode first; otherwise the prefixes would say nothing about cuts in
  // a valid message.
  ASSERT_TRUE(Decode(full));
  // Starts at 0, so the empty buffer is covered too, and stops one byte short of the full message.
  for (size_t n = 0; n < full.size(); n++) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    cut.shrink_to_fit();
    // The header still claims the full length: framing must refuse it.
    EXPECT_FALSE(frameLength(cut.data(), cut.size())) << n;
    // Decoded as if framed at n, it either fails or yields what fits.
    (void)decodeMessage(cut.data(), cut.size());
  }
}

// What one walk over a datagram delivered. `count` is the return value of decodeDatagram and
// includes messages that failed to decode, so it can exceed the number of events.
struct Collected {
  std::vector<CtEvent> events;
  std::vector<std::string> errors;
  size_t count = 0;
};

Collected Walk(const std::vector<uint8_t>& d) {
  Collected c;
  // Both callbacks append in the order they are called, so the tests can check the order of
  // events.
  c.count = decodeDatagram(
      d.data(), d.size(), [&](const CtEvent& ev) { c.events.push_back(ev); },
      [&](base::Error e) { c.errors.push_back(e.msg); });
  return c;
}

// Joins the parts with nothing between them. Netlink messages must start on 4-byte boundaries,
// which holds here because the builder's messages are multiples of 4 long.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DecodeDatagram, DeliversEveryMessageAndCountsThem) {
  CtParams a;
  a.src = "192.0.2.1";
  a.dst = "192.0.2.10";
  CtParams d = a;
  d.type = CtType(IPCTNL_MSG_CT_DELETE);
  d.flags = 0;
  const std::vector<uint8_t> bad = MsgBuilder(CtType(IPCTNL_MSG_CT_GET), 0).Bytes();

  Collected one = Walk(BuildCt(a));
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.events.size(), 1u);

  // A message that fails does not hide the ones after it.
  Collected three = Walk(Concat({BuildCt(a), bad, BuildCt(d)}));
  // Two events and one error: the refused message in the middle is counted as well.
  EXPECT_EQ(three.count, 3u);
  ASSERT_EQ(three.events.size(), 2u);
  EXPECT_EQ(three.events[0].kind, CtEventKind::kNew);
  EXPECT_EQ(three.events[1].kind, CtEventKind::kDestroy);
  EXPECT_EQ(three.errors, std::vector<std::string>{"flows: unexpected netlink message type 257"});

  // An empty datagram is not an error; the walk ends before it looks for a header.
  Collected none = Walk({});
  EXPECT_EQ(none.count, 0u);
  EXPECT_TRUE(none.errors.empty());
}

TEST(DecodeDatagram, BrokenFramingEndsTheWalkWithOneError) {
  CtParams a;
  a.src = "192.0.2.1";
  a.dst = "192.0.2.10";
  const std::vector<uint8_t> m = BuildCt(a);

  std::vector<uint8_t> overlong = Concat({m, m});
  // The second message claims three times its size, 348 bytes where 116 are left. The first one,
  // already delivered, must stay delivered.
  const uint32_t huge = static_cast<uint32_t>(m.size()) * 3;
  std::memcpy(overlong.data() + m.size(), &huge, 4);
  Collected c = Walk(overlong);
  EXPECT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.errors, std::vector<std::string>{"flows: truncated netlink message"});

  // Trailing bytes too short for a header.
  std::vector<uint8_t> tail = Concat({m, std::vector<uint8_t>(8, 0)});
  c = Walk(tail);
  EXPECT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.errors.size(), 1u);

  // A header declaring less than itself would loop forever if accepted.
  std::vector<uint8_t> zero = m;
  const uint32_t z = 0;
  std::memcpy(zero.data(), &z, 4);
  c = Walk(zero);
  // A message whose framing is refused is not counted, unlike one that is framed well but fails to
  // decode.
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.errors.size(), 1u);
}

// The built message is 36 bytes and becomes 33 without its padding. Rounding 33 up to 36 to find
// the next message would step past the end of the buffer, so the walk must treat this as the end
// and not as an overrun.
TEST(DecodeDatagram, LastMessageMayEndUnpadded) {
  // A message whose length is not a multiple of 4, last in the datagram.
  const uint8_t b = 6;
  std::vector<uint8_t> m =
      MsgBuilder(CtType(IPCTNL_MSG_CT_NEW), kCreate).Begin(CTA_TUPLE_ORIG).Begin(CTA_TUPLE_PROTO)
          .Put(CTA_PROTO_NUM, &b, 1).End().End().Bytes();
  // Drop the attribute padding and fix up the lengths to the unpadded size.
  m.resize(m.size() - 3);
  const uint32_t len = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &len, 4);
  // Only the two nests counted the padding: the tuple at 20 goes from 16 to 13 and the protocol
  // nest at 24 from 12 to 9. The attribute at 28 already has length 5, without padding.
  for (size_t at : {20u, 24u}) {
    uint16_t l;
    std::memcpy(&l, m.data() + at, 2);
    l = static_cast<uint16_t>(l - 3);
    std::memcpy(m.data() + at, &l, 2);
  }
  Collected c = Walk(m);
  EXPECT_TRUE(c.errors.empty()) << c.errors[0];
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].flow.proto, 6);
}

}  // namespace
}  // namespace flows
