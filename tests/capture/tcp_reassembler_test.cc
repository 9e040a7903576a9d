#include "capture/tcp_reassembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace capture {

// The stream table's hash, which the class keeps to itself.
struct TCPDNSReassemblerPeer {
  static size_t StreamHash(const TCPDNSReassembler& r, const TCPTuple& t) {
    return r.streams_.hash_function()(TCPDNSReassembler::keyOf(t));
  }
};

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr StreamTime T0 = StreamTime(7'000'000'000'000);

net::IPAddr IP(std::string_view s) { return *net::IPAddr::Parse(s); }

const TCPTuple kQ{IP("10.0.0.5"), 40000, IP("10.0.0.53"), 53};   // client -> server
const TCPTuple kR{IP("10.0.0.53"), 53, IP("10.0.0.5"), 40000};   // server -> client

Bytes Msg(uint8_t tag, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(tag + i);
  return b;
}

Bytes Frame(const Bytes& m) {
  Bytes b{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  b.insert(b.end(), m.begin(), m.end());
  return b;
}

// Three messages back to back, as a client pipelining queries would send them.
const Bytes kM1 = Msg(1, 20), kM2 = Msg(50, 300), kM3 = Msg(200, 15);
const Bytes kStream = [] {
  Bytes s = Frame(kM1);
  for (const Bytes& m : {kM2, kM3}) {
    const Bytes f = Frame(m);
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}();  // 22 + 302 + 17 = 341 bytes
constexpr size_t kEnd = 341;

// A segment carrying kStream[from, to), flags on top. `syn` segments carry
// the ISN; data starts one past it.
struct Seg {
  size_t from, to;
  uint8_t flags = 0;
};

struct Outcome {
  std::vector<Bytes> msgs;
  TCPReassemblerStats stats;
};

Outcome Feed(const std::vector<Seg>& segs, uint32_t isn, TCPReassemblerOptions opts = {},
            bool expireAfter = false) {
  TCPDNSReassembler r(opts);
  Outcome o;
  StreamTime t = T0;
  for (const Seg& s : segs) {
    TCPSegment seg;
    seg.Tuple = kQ;
    seg.Flags = s.flags;
    seg.Seq = (s.flags & kTCPSyn) != 0 ? isn : isn + 1 + static_cast<uint32_t>(s.from);
    seg.Payload = std::span<const uint8_t>(kStream).subspan(s.from, s.to - s.from);
    for (TCPMessage& m : r.Add(seg, t)) {
      EXPECT_EQ(m.Tuple.SrcPort, 40000);
      o.msgs.push_back(std::move(m.Payload));
    }
    t += 1ms;
  }
  if (expireAfter) r.Expire(t + opts.IdleTimeout + 1ns);
  o.stats = r.Stats();
  return o;
}

TEST(TCPDNSReassembler, RebuildsMessagesFromSegments) {
  const std::vector<Bytes> all{kM1, kM2, kM3};
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::vector<Bytes> want;
    uint64_t retransmitted = 0;
    uint32_t isn = 1000;
  };
  const Case cases[] = {
      {"one segment per message", {{0, 0, kTCPSyn}, {0, 22}, {22, 324}, {324, kEnd, kTCPFin}}, all},
      {"all in one segment", {{0, 0, kTCPSyn}, {0, kEnd}}, all},
      {"length prefixes split", {{0, 0, kTCPSyn}, {0, 1}, {1, 23}, {23, 200}, {200, 325}, {325, kEnd}},
       all},
      {"out of order", {{0, 0, kTCPSyn}, {100, 200}, {22, 100}, {300, kEnd}, {0, 22}, {200, 300}},
       all},
      {"overlaps and retransmissions",
       {{0, 0, kTCPSyn}, {0, 50}, {30, 100}, {0, 100}, {80, 150}, {140, 160}, {150, kEnd}},
       all, 1},
      {"overlapping held segments",
       {{0, 0, kTCPSyn}, {200, 300}, {100, 250}, {250, kEnd}, {0, 120}}, all},
      {"sequence numbers wrap",
       {{0, 0, kTCPSyn}, {0, 40}, {120, 200}, {20, 130}, {10, 60}, {200, kEnd}},
       all, 1, 0xFFFFFFC0u},
      {"picked up without SYN", {{22, 200}, {200, kEnd}}, {kM2, kM3}},
      {"SYN retransmitted", {{0, 0, kTCPSyn}, {0, 0, kTCPSyn}, {0, kEnd}}, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(c.segs, c.isn);
    EXPECT_EQ(o.msgs, c.want);
    EXPECT_EQ(o.stats.Retransmitted, c.retransmitted);
    EXPECT_EQ(o.stats.StreamsGivenUp, 0u);
    EXPECT_EQ(o.stats.Messages, c.want.size());
    EXPECT_EQ(o.stats.BufferedBytes, 0u);
  }
}

TEST(TCPDNSReassembler, GivesUpOrTruncatesBrokenStreams) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    TCPReassemblerOptions opts;
    size_t messages;
    uint64_t givenUp, truncated, ignored, streams;
  };
  TCPReassemblerOptions narrow;
  narrow.MaxGap = 100;
  TCPReassemblerOptions fewHeld;
  fewHeld.MaxOutOfOrder = 2;
  TCPReassemblerOptions budget;
  budget.MaxBufferedBytes = 64;
  const Case cases[] = {
      // m1 arrives, then a hole that never fills: idles out holding bytes.
      {"hole never filled", {{0, 0, kTCPSyn}, {0, 30}, {60, kEnd}}, {}, 1, 0, 1, 0, 0},
      {"gap wider than allowed", {{0, 0, kTCPSyn}, {0, 22}, {200, kEnd}, {22, 200}}, narrow, 1, 1,
       0, 1, 1},
      {"too many held segments", {{0, 0, kTCPSyn}, {100, 110}, {120, 130}, {140, 150}, {0, kEnd}},
       fewHeld, 0, 1, 0, 1, 1},
      {"buffer budget", {{0, 0, kTCPSyn}, {0, 22}, {22, 100}}, budget, 1, 1, 0, 0, 1},
      {"FIN with half a message", {{0, 0, kTCPSyn}, {0, 40, kTCPFin}}, {}, 1, 0, 1, 0, 0},
      {"FIN of a given-up stream", {{0, 0, kTCPSyn}, {200, 210}, {0, 0, kTCPFin}}, narrow, 0, 1, 0,
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(c.segs, 5000, c.opts, /*expireAfter=*/c.streams == 0);
    EXPECT_EQ(o.msgs.size(), c.messages);
    EXPECT_EQ(o.stats.StreamsGivenUp, c.givenUp);
    EXPECT_EQ(o.stats.Truncated, c.truncated);
    EXPECT_EQ(o.stats.Ignored, c.ignored);
    EXPECT_EQ(o.stats.Streams, c.streams);
    EXPECT_EQ(o.stats.BufferedBytes, 0u);
  }
}

TEST(TCPDNSReassembler, DirectionsClosingAndTableBound) {
  TCPReassemblerOptions opts;
  opts.MaxStreams = 2;
  opts.IdleTimeout = 10s;
  TCPDNSReassembler r(opts);
  const Bytes q = Frame(Msg(1, 30)), a = Frame(Msg(9, 60));
  const Bytes zero{0, 0};
  EXPECT_TRUE(r.Add({kQ, 100, kTCPSyn, {}}, T0).empty());
  EXPECT_TRUE(r.Add({kR, 900, kTCPSyn, {}}, T0).empty());
  // A zero length frames nothing and is stepped over.
  EXPECT_TRUE(r.Add({kQ, 101, 0, zero}, T0).empty());
  auto mq = r.Add({kQ, 103, 0, q}, T0);
  auto ma = r.Add({kR, 901, 0, a}, T0 + 1ms);
  ASSERT_EQ(mq.size(), 1u);
  ASSERT_EQ(ma.size(), 1u);
  EXPECT_EQ(mq[0].Payload, Msg(1, 30));
  EXPECT_EQ(ma[0].Payload, Msg(9, 60));
  EXPECT_EQ(ma[0].Tuple.Src, IP("10.0.0.53"));

  // A third stream does not fit while both directions are open.
  const TCPTuple other{IP("10.0.0.6"), 41000, IP("10.0.0.53"), 53};
  EXPECT_TRUE(r.Add({other, 1, kTCPSyn, {}}, T0).empty());
  EXPECT_EQ(r.Stats().StreamsRefused, 1u);
  // A RST from either side ends both directions.
  EXPECT_TRUE(r.Add({kR, 901 + static_cast<uint32_t>(a.size()), kTCPRst, {}}, T0).empty());
  EXPECT_EQ(r.Stats().Streams, 0u);
  EXPECT_TRUE(r.Add({other, 1, kTCPSyn, {}}, T0).empty());
  // Pure ACKs and FINs of unknown streams open nothing.
  EXPECT_TRUE(r.Add({kQ, 5, 0, {}}, T0).empty());
  EXPECT_TRUE(r.Add({kQ, 5, kTCPFin, {}}, T0).empty());
  EXPECT_EQ(r.Stats().Streams, 1u);
  EXPECT_EQ(r.Expire(T0 + 10s), 0u);
  EXPECT_EQ(r.Expire(T0 + 10s + 1ns), 1u);

  // A new connection on the same four-tuple starts over.
  EXPECT_TRUE(r.Add({kQ, 100, kTCPSyn, {}}, T0).empty());
  EXPECT_TRUE(r.Add({kQ, 101, 0, std::span(q).first(10)}, T0).empty());
  EXPECT_TRUE(r.Add({kQ, 7000, kTCPSyn, {}}, T0).empty());
  EXPECT_EQ(r.Add({kQ, 7001, 0, q}, T0).size(), 1u);

  // Late retransmissions after a FIN or a RST open nothing and repeat nothing.
  const TCPTuple late{IP("10.0.0.7"), 42000, IP("10.0.0.53"), 53};
  EXPECT_EQ(r.Add({late, 1, kTCPFin, q}, T0).size(), 1u);  // picked up, whole, closed
  EXPECT_TRUE(r.Add({late, 1, kTCPFin, q}, T0).empty());
  EXPECT_TRUE(r.Add({kQ, 7001, kTCPRst, {}}, T0).empty());
  EXPECT_TRUE(r.Add({kQ, 7001, 0, q}, T0).empty());
  EXPECT_TRUE(r.Add({kR, 50, 0, a}, T0).empty());  // closed by the first RST

  const TCPReassemblerStats s = r.Stats();
  EXPECT_EQ(s.Ignored, 3u);
  EXPECT_EQ(s.StreamsOpened, 5u);
  EXPECT_EQ(s.StreamsClosed, 4u);
  EXPECT_EQ(s.StreamsExpired, 1u);
  EXPECT_EQ(s.Messages, 4u);
}

// The tuples are chosen by senders: with one fixed seed for every table and
// run, a flood of streams that share a bucket could be worked out in
// advance. Two tables must not agree on the hashes.
TEST(TCPDNSReassembler, StreamTableHashIsSeededPerTable) {
  const auto a = std::make_unique<TCPDNSReassembler>();
  const auto b = std::make_unique<TCPDNSReassembler>();
  int same = 0;
  for (uint16_t port = 40000; port < 40016; port++) {
    const TCPTuple t{IP("10.0.0.5"), port, IP("10.0.0.53"), 53};
    if (TCPDNSReassemblerPeer::StreamHash(*a, t) == TCPDNSReassemblerPeer::StreamHash(*b, t)) {
      same++;
    }
  }
  EXPECT_EQ(same, 0);
}

// The TCP/53 capture's handler: two messages, the first split across
// segments and the second sharing the first's last segment, each reach the
// next handler whole, as TCP, with the segment's time.
TEST(TCPDNSReassembler, SegmentsReachTheHandlerAsMessages) {
  TCPDNSReassembler r;
  std::vector<Observation> got;
  const auto handle = DNSMessagesOf(r, [&](const Observation& o) { got.push_back(o); });
  const Bytes m1 = Msg(1, 29), m2 = Msg(60, 33);
  Bytes stream = Frame(m1);
  const Bytes f2 = Frame(m2);
  stream.insert(stream.end(), f2.begin(), f2.end());
  Observation syn;
  syn.SrcIP = kQ.Src;
  syn.SrcPort = kQ.SrcPort;
  syn.DstIP = kQ.Dst;
  syn.DstPort = kQ.DstPort;
  syn.Proto = kProtoTCP;
  syn.Seq = 999;
  syn.TCPFlags = kTCPSyn;
  handle(syn);
  Observation a = syn;
  a.TCPFlags = 0;
  a.Seq = 1000;
  a.Payload.assign(stream.begin(), stream.begin() + 5);
  handle(a);
  EXPECT_TRUE(got.empty());
  Observation b = a;
  b.Seq = 1005;
  b.Payload.assign(stream.begin() + 5, stream.end());
  b.Time = std::chrono::nanoseconds(42);
  handle(b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload, m1);
  EXPECT_EQ(got[1].Payload, m2);
  EXPECT_EQ(got[1].Proto, kProtoTCP);
  EXPECT_EQ(got[1].SrcIP, kQ.Src);
  EXPECT_EQ(got[1].DstPort, 53);
  EXPECT_EQ(got[1].Time.count(), 42);
}

}  // namespace
}  // namespace capture
