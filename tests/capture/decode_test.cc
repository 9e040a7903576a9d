#include "capture/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "capture/frames.h"

namespace capture {
namespace {

using namespace capture::testing;

// Takes the frame by value, so the caller's copy stays whole for the next case. Keep n at or below
// the frame's size, because resize would otherwise append zeros instead of cutting.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The filler is 0xee rather than zero, so padding that leaks into a payload shows up in the
// comparison. An n below the frame's size would cut it instead.
Bytes Padded(Bytes b, size_t n) {
  b.resize(n, 0xee);
  return b;
}

// Builds ::ffff:a.b.c.d, which is ten zero bytes, two 0xff bytes and then the IPv4 address.
V6Addr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

const Bytes kPayload = Text("dns-payload");

// Addresses are held as text, so a table also fixes how they print: a mapped IPv6 source must come
// out in dotted form.
struct Want {
  std::string src, dst;
  uint16_t sport, dport;
  Bytes payload;
};

struct Case {
  const char* name;
  Bytes frame;
  std::optional<Want> want;  // nullopt: refused
};

bool SameObservation(const Observation& a, const Observation& b) {
  return a.SrcIP == b.SrcIP && a.DstIP == b.DstIP && a.SrcPort == b.SrcPort &&
         a.DstPort == b.DstPort && a.Payload == b.Payload && a.Proto == b.Proto &&
         a.Seq == b.Seq && a.TCPFlags == b.TCPFlags;
}

void RunCases(const std::vector<Case>& cases) {
  // Decoded in place, into one observation reused from case to case as a
  // read task does: the same verdict and fields as decoding and filling.
  Observation inPlace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that a sanitizer sees any read past the end.
    const std::vector<uint8_t> frame(c.frame);
    const DecodeResult got = decodeEthUDP(frame);
    const bool observed = observeEthUDP(frame, inPlace);
    EXPECT_EQ(observed, got.has_value());
    if (observed && got) {
      EXPECT_TRUE(SameObservation(inPlace, makeObservation(*got)));
    }
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "capture: not an IPv4/IPv6 UDP frame");
      EXPECT_TRUE(got.error().Is(Refusal::kNotUDPFrame));
      EXPECT_EQ(got.error().code, 0);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->SrcIP.String(), c.want->src);
    EXPECT_EQ(got->DstIP.String(), c.want->dst);
    EXPECT_EQ(got->SrcPort, c.want->sport);
    EXPECT_EQ(got->DstPort, c.want->dport);
    EXPECT_EQ(Bytes(got->Payload.begin(), got->Payload.end()), c.want->payload);
  }
}

TEST(DecodeEthUDP, LinkLayerAndLengths) {
  // With no payload these are the shortest complete frames: 14 + 20 + 8 = 42 bytes for IPv4 and 14
  // + 40 + 8 = 62 for IPv6. The cuts at 41 and 61 therefore lose just the last byte of the UDP
  // header, and those at 34 and 54 end right after the IP header.
  const Bytes v4 = V4UdpFrame({.payload = {}});
  const Bytes v6 = V6UdpFrame({.payload = {}});
  RunCases({
      {"empty", {}, std::nullopt},
      {"13 bytes", Cut(v4, 13), std::nullopt},
      {"Ethernet header alone", Cut(v4, 14), std::nullopt},
      {"ARP", Ethernet(kEthARP, Bytes(46, 0)), std::nullopt},
      {"ARP EtherType over a UDP packet",
       Ethernet(kEthARP, IPv4({}, UdpBytes({.payload = kPayload}))), std::nullopt},
      {"802.1Q tag before IPv4 UDP",
       Ethernet(kEthVLAN, [] {
         // These four bytes follow the 0x8100 EtherType: the tag value 0x0005, then the inner
         // EtherType 0x0800. The IPv4 packet behind them is valid, so the tag alone causes the
         // refusal.
         Bytes b = {0x00, 0x05, 0x08, 0x00};
         Append(b, IPv4({}, UdpBytes({.payload = kPayload})));
         return b;
       }()),
       std::nullopt},
      {"IPv4 33 bytes", Cut(v4, 33), std::nullopt},
      {"IPv4 header without UDP", Cut(v4, 34), std::nullopt},
      {"IPv4 UDP header cut", Cut(v4, 41), std::nullopt},
      {"IPv4 empty datagram", v4, Want{"192.0.2.1", "192.0.2.2", 40000, 53, {}}},
      {"IPv6 53 bytes", Cut(v6, 53), std::nullopt},
      {"IPv6 header without UDP", Cut(v6, 54), std::nullopt},
      {"IPv6 UDP header cut", Cut(v6, 61), std::nullopt},
      {"IPv6 empty datagram", v6, Want{"2001:db8::1", "2001:db8::2", 40000, 53, {}}},
  });
}

TEST(DecodeEthUDP, IPv4Header) {
  const Udp query{.sport = 40000, .dport = 53, .payload = kPayload};
  const Udp answer{.sport = 53, .dport = 40000, .payload = kPayload};
  const Want wantQuery{"192.0.2.1", "192.0.2.2", 40000, 53, kPayload};
  // Options that read as ports 53/53 if the header length were ignored.
  const Bytes opts4 = {0x00, 0x35, 0x00, 0x35};
  // 20 + 40 = 60 bytes is 15 words, the most the 4-bit header length field can express.
  const Bytes opts40(40, 0x01);  // NOPs filling the largest header
  // The low 13 bits of flagsFrag are the fragment offset and the top three are flags. Any nonzero
  // offset must be refused, since such a fragment does not begin with a UDP header: 0x2001 has
  // offset 1 and is refused, while 0xe000 has offset 0 and decodes. The ihl override changes only
  // the field, not the bytes that follow. The two cuts of the 60-byte header leave 56 bytes of it,
  // then all of it with no room for UDP.
  RunCases({
      {"query", V4UdpFrame(query), wantQuery},
      {"answer", V4UdpFrame(answer), Want{"192.0.2.1", "192.0.2.2", 53, 40000, kPayload}},
      {"header length 16", V4UdpFrame(query, {.ihl = 4}), std::nullopt},
      {"header length 0", V4UdpFrame(query, {.ihl = 0}), std::nullopt},
      {"24-byte header: ports behind the options", V4UdpFrame(query, {.options = opts4}),
       wantQuery},
      {"60-byte header", V4UdpFrame(query, {.options = opts40}), wantQuery},
      {"header length beyond the frame", Cut(V4UdpFrame(query, {.options = opts40}), 14 + 56),
       std::nullopt},
      {"header fills the frame", Cut(V4UdpFrame(query, {.options = opts40}), 14 + 60),
       std::nullopt},
      {"TCP", V4UdpFrame(query, {.proto = 6}), std::nullopt},
      {"ICMP", V4UdpFrame(query, {.proto = 1}), std::nullopt},
      {"later fragment", V4UdpFrame(query, {.flagsFrag = 185}), std::nullopt},
      {"last fragment offset bit", V4UdpFrame(query, {.flagsFrag = 0x1fff}), std::nullopt},
      {"later fragment with More Fragments", V4UdpFrame(query, {.flagsFrag = 0x2001}),
       std::nullopt},
      {"Don't Fragment", V4UdpFrame(query, {.flagsFrag = 0x4000}), wantQuery},
      {"all three flag bits, offset 0", V4UdpFrame(query, {.flagsFrag = 0xe000}), wantQuery},
      // The first fragment claims the whole datagram; the payload is what it carries.
      {"first fragment", V4UdpFrame({.len = 1400, .payload = kPayload}, {.flagsFrag = 0x2000}),
       wantQuery},
  });
}

TEST(DecodeEthUDP, IPv6Header) {
  const Udp query{.payload = kPayload};
  // The extension header names 17 as what follows it, and a complete datagram does follow. The
  // frame is still refused, because the decoder accepts UDP only directly behind the fixed IPv6
  // header.
  Bytes behindHopByHop = HopByHop(17);
  Append(behindHopByHop, UdpBytes(query));
  RunCases({
      {"native addresses", V6UdpFrame(query),
       Want{"2001:db8::1", "2001:db8::2", 40000, 53, kPayload}},
      {"mapped source", V6UdpFrame(query, {.src = Mapped(192, 0, 2, 1)}),
       Want{"192.0.2.1", "2001:db8::2", 40000, 53, kPayload}},
      {"mapped destination", V6UdpFrame(query, {.dst = Mapped(198, 51, 100, 7)}),
       Want{"2001:db8::1", "198.51.100.7", 40000, 53, kPayload}},
      {"both mapped", V6UdpFrame(query, {.src = Mapped(10, 0, 0, 1), .dst = Mapped(10, 0, 0, 2)}),
       Want{"10.0.0.1", "10.0.0.2", 40000, 53, kPayload}},
      // Only ::ffff:a.b.c.d is mapped; the old compatible form stays IPv6.
      {"compatible is not mapped",
       V6UdpFrame(query, {.src = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}}),
       Want{"::c000:201", "2001:db8::2", 40000, 53, kPayload}},
      {"hop-by-hop before UDP",
       Ethernet(kEthIPv6, IPv6({.nextHeader = 0}, behindHopByHop)), std::nullopt},
      {"fragment header", V6UdpFrame(query, {.nextHeader = 44}), std::nullopt},
      {"TCP", V6UdpFrame(query, {.nextHeader = 6}), std::nullopt},
  });
}

TEST(DecodeEthUDP, UDPLength) {
  // Ten bytes, so the true UDP length is 8 + 10 = 18. A length of 12 keeps 12 - 8 = 4 bytes,
  // "0123". Values below 8 cannot cover the header and values above 18 exceed what is there; both
  // fall back to the end of the part.
  const Bytes payload = Text("0123456789");
  auto v4 = [&](std::optional<uint16_t> len) { return V4UdpFrame({.len = len, .payload = payload}); };
  auto v6 = [&](std::optional<uint16_t> len) { return V6UdpFrame({.len = len, .payload = payload}); };
  auto want4 = [](Bytes p) { return Want{"192.0.2.1", "192.0.2.2", 40000, 53, std::move(p)}; };
  auto want6 = [](Bytes p) { return Want{"2001:db8::1", "2001:db8::2", 40000, 53, std::move(p)}; };
  // The padded frame is 14 + 20 + 8 + 4 = 46 bytes before 14 filler bytes bring it to 60, and none
  // of those may reach the payload.
  RunCases({
      {"exact", v4(18), want4(payload)},
      {"shorter than the part", v4(12), want4(Text("0123"))},
      {"header only", v4(8), want4({})},
      {"zero runs to the end", v4(0), want4(payload)},
      {"seven runs to the end", v4(7), want4(payload)},
      {"longer than the part runs to the end", v4(19), want4(payload)},
      {"65535", v4(65535), want4(payload)},
      // Minimum-size Ethernet padding is not part of the datagram.
      {"padded 60-byte frame", Padded(V4UdpFrame({.len = 12, .payload = Text("abcd")}), 60),
       want4(Text("abcd"))},
      {"IPv6 shorter", v6(9), want6(Text("0"))},
      {"IPv6 longer runs to the end", v6(100), want6(payload)},
  });
}

TEST(DecodeEthUDP, NeverReadsOutsideTheFrame) {
  // Every prefix of these frames, as an exact-size buffer: each is refused or
  // decoded with a payload inside the buffer. Under ASan any overread aborts.
  const Bytes frames[] = {
      V4UdpFrame({.payload = kPayload}, {.options = {1, 1, 1, 1, 1, 1, 1, 1}}),
      V6UdpFrame({.len = 3, .payload = kPayload}),
      V4UdpFrame({.len = 9000, .payload = kPayload}),
  };
  for (const Bytes& full : frames) {
    // Starts at the empty buffer and includes the full frame, so both ends of the range are tried.
    for (size_t n = 0; n <= full.size(); n++) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t> buf(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      const DecodeResult got = decodeEthUDP(buf);
      if (!got) continue;
      // Compares addresses rather than contents, which also requires the payload to be a view into
      // buf and not a copy.
      EXPECT_GE(got->Payload.data(), buf.data());
      EXPECT_LE(got->Payload.data() + got->Payload.size(), buf.data() + buf.size());
    }
  }
}

TEST(DecodeEthTCP, SegmentsAndTheirLimits) {
  const Bytes opts = {1, 1, 1, 1, 1, 1, 1, 1};  // NOPs
  struct TCPCase {
    const char* name;
    Bytes frame;
    bool ok;
    uint16_t sport = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
    Bytes payload;
  } kCases[] = {
      {"v4 segment", V4TcpFrame({.seq = 0xfffffff0, .payload = kPayload}), true, 40000,
       0xfffffff0, 0x18, kPayload},
      {"v6 answer with options",
       V6TcpFrame({.sport = 53, .dport = 40000, .options = opts, .payload = kPayload}), true, 53,
       1000, 0x18, kPayload},
      {"v4 options on both layers",
       V4TcpFrame({.options = opts, .payload = kPayload}, {.options = opts}), true, 40000, 1000,
       0x18, kPayload},
      // A bare SYN, padded to the Ethernet minimum: the padding is no payload.
      {"padded syn", Padded(V4TcpFrame({.flags = 0x02}), 60), true, 40000, 1000, 0x02, {}},
      {"cut by the snap length", Cut(V4TcpFrame({.payload = kPayload}), 14 + 20 + 20 + 4), true,
       40000, 1000, 0x18, Text("dns-")},
      {"udp", V4UdpFrame({.payload = kPayload}), false},
      {"v4 later fragment", V4TcpFrame({.payload = kPayload}, {.flagsFrag = 0x0001}), false},
      {"v6 extension header",
       Ethernet(kEthIPv6, IPv6(V6{.nextHeader = 0}, [] {
         Bytes b = HopByHop(6);
         Append(b, TcpBytes({}));
         return b;
       }())), false},
      {"data offset below five words",
       [] {
         Bytes b = V4TcpFrame({.payload = kPayload});
         b[14 + 20 + 12] = 0x40;
         return b;
       }(),
       false},
      {"data offset beyond the frame", Cut(V4TcpFrame({.options = opts}), 14 + 20 + 24), false},
  };
  Observation inPlace;
  for (const TCPCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> frame(c.frame);
    const TCPDecodeResult got = decodeEthTCP(frame);
    const bool observed = observeEthTCP(frame, inPlace);
    EXPECT_EQ(observed, got.has_value());
    if (observed && got) {
      EXPECT_TRUE(SameObservation(inPlace, makeObservation(*got)));
    }
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "capture: not an IPv4/IPv6 TCP frame");
      EXPECT_TRUE(got.error().Is(Refusal::kNotTCPFrame));
      EXPECT_EQ(got.error().code, 0);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->SrcPort, c.sport);
    EXPECT_EQ(got->Seq, c.seq);
    EXPECT_EQ(got->Flags, c.flags);
    EXPECT_EQ(Bytes(got->Payload.begin(), got->Payload.end()), c.payload);
    const Observation o = makeObservation(*got);
    EXPECT_EQ(o.Proto, kProtoTCP);
    EXPECT_EQ(o.Seq, c.seq);
    EXPECT_EQ(o.Payload, c.payload);
  }
  // Every prefix of a segment with options: refused or inside the buffer.
  const Bytes full = V6TcpFrame({.options = opts, .payload = kPayload});
  for (size_t n = 0; n <= full.size(); n++) {
    const std::vector<uint8_t> buf(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    const TCPDecodeResult got = decodeEthTCP(buf);
    if (!got) continue;
    EXPECT_LE(got->Payload.data() + got->Payload.size(), buf.data() + buf.size());
  }
}

TEST(Observation, OwnsItsPayload) {
  std::vector<uint8_t> buf = V4UdpFrame({.payload = kPayload});
  const DecodeResult pkt = decodeEthUDP(buf);
  ASSERT_TRUE(pkt.has_value());
  const Observation obs = makeObservation(*pkt);
  // Zeroing the buffer would wipe obs.Payload as well if it were still a view like pkt's.
  std::fill(buf.begin(), buf.end(), 0);  // the buffer is reused for the next frame
  EXPECT_EQ(obs.Payload, kPayload);
  EXPECT_EQ(obs.SrcIP, pkt->SrcIP);
  EXPECT_EQ(obs.DstIP, pkt->DstIP);
  EXPECT_EQ(obs.SrcPort, 40000);
  EXPECT_EQ(obs.DstPort, 53);
}

// A read task fills one observation frame after frame: nothing of the
// previous frame may show through, whatever came before.
TEST(Observation, FilledAgainKeepsNothingOfTheLastFrame) {
  const Bytes tcpFrame = V4TcpFrame({.sport = 53, .seq = 77, .flags = 0x11, .payload = kPayload});
  const Bytes udpFrame = V6UdpFrame({.sport = 5353, .dport = 53, .payload = Text("ab")});
  const TCPDecodeResult seg = decodeEthTCP(tcpFrame);
  const DecodeResult pkt = decodeEthUDP(udpFrame);
  ASSERT_TRUE(seg.has_value() && pkt.has_value());
  Observation o;
  fillObservation(o, *seg);
  EXPECT_TRUE(SameObservation(o, makeObservation(*seg)));
  fillObservation(o, *pkt);  // a shorter payload, and no TCP fields
  EXPECT_TRUE(SameObservation(o, makeObservation(*pkt)));
  fillObservation(o, *seg);
  EXPECT_TRUE(SameObservation(o, makeObservation(*seg)));
  // The same decoded in place, from a v6 frame to a v4 one and back.
  Observation in;
  ASSERT_TRUE(observeEthTCP(tcpFrame, in));
  EXPECT_TRUE(SameObservation(in, makeObservation(*seg)));
  ASSERT_TRUE(observeEthUDP(udpFrame, in));
  EXPECT_TRUE(SameObservation(in, makeObservation(*pkt)));
  ASSERT_TRUE(observeEthTCP(tcpFrame, in));
  EXPECT_TRUE(SameObservation(in, makeObservation(*seg)));
}

}  // namespace
}  // namespace capture
