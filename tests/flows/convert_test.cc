// Conversion of decoded conntrack events into flows: counting, direction,
// byte counters, ICMP and address forms.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "flows/conntrack.h"
#include "flows/ct_builder.h"
#include "flows/ctnetlink.h"
#include "flows/watcher_peer.h"

namespace flows {
namespace {

using testing::BuildCt;
using testing::CtParams;
using testing::CtType;
using testing::ExpType;
using testing::MustAddr;
using testing::WatcherPeer;

// A netlink message type carries the subsystem in its high byte and the message number in its low
// byte.
constexpr uint16_t kNewType = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
constexpr uint16_t kDelType = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;

// Gives each test its own watcher with a known set of local addresses, so direction does not
// depend on the machine and counters start afresh.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = WatcherPeer::Detached();
    WatcherPeer::ReplaceLocal(*w_, {MustAddr("192.0.2.1"), MustAddr("192.0.2.2"),
                                    MustAddr("2001:db8::1"), MustAddr("127.0.0.1")});
  }

  // Sends the parameters through the full path: encode to message bytes, decode, convert. A
  // decoding failure also returns nothing, but it is recorded as a test failure first, so a test
  // that expects no flow cannot pass because of it. EXPECT and a return are used because ASSERT
  // does not work in a function that returns a value.
  std::optional<Flow> Convert(const CtParams& s) {
    const std::vector<uint8_t> m = BuildCt(s);
    auto ev = decodeMessage(m.data(), m.size());
    EXPECT_TRUE(ev) << ev.error().msg;
    if (!ev) return std::nullopt;
    return w_->convert(*ev);
  }

  std::unique_ptr<Watcher> w_;
};

CtParams Tcp(uint16_t type, const char* src, int sport, const char* dst, int dport) {
  CtParams s;
  s.type = type;
  // The create flag is what tells a new connection from an update, as both have the same message
  // type. The update case further down clears the flag again and expects to be counted as other.
  s.flags = type == kNewType ? testing::kCreate : 0;
  s.src = src;
  s.dst = dst;
  s.proto = 6;
  s.srcPort = sport;
  s.dstPort = dport;
  return s;
}

TEST_F(ConvertTest, OrientsFlowsAndCounters) {
  // Input and output are meant from the host's side, while the parameters hold bytes of the
  // opening and the reply direction. Which of them becomes input depends on the direction of the
  // flow.
  struct Case {
    const char* name;
    CtParams ct;
    FlowKind kind;
    bool outbound;
    const char* src;
    uint16_t srcPort;
    const char* dst;
    uint16_t dstPort;
    uint64_t input, output;
  } kCases[] = {
      {"outbound new ignores counters it carries",
       [] {
         CtParams s = Tcp(kNewType, "192.0.2.1", 40000, "192.0.2.10", 443);
         // The counters are present on purpose: a new flow must report 0 and 0 even though the
         // message has values.
         s.origBytes = 300;
         s.replyBytes = 900;
         return s;
       }(),
       FlowNew, true, "192.0.2.1", 40000, "192.0.2.10", 443, 0, 0},
      {"outbound destroy: opening bytes are output",
       [] {
         CtParams s = Tcp(kDelType, "192.0.2.1", 40000, "192.0.2.10", 443);
         // The host opened this connection, so the 300 opening bytes are its output and the 900
         // reply bytes its input.
         s.origBytes = 300;
         s.replyBytes = 900;
         return s;
       }(),
       FlowClosed, true, "192.0.2.1", 40000, "192.0.2.10", 443, 900, 300},
      {"inbound destroy: opening bytes are input",
       [] {
         CtParams s = Tcp(kDelType, "192.0.2.20", 51000, "192.0.2.1", 22);
         // Same counters, but the source is remote: the 300 opening bytes now came in and the 900
         // reply bytes went out.
         s.origBytes = 300;
         s.replyBytes = 900;
         return s;
       }(),
       FlowClosed, false, "192.0.2.20", 51000, "192.0.2.1", 22, 300, 900},
      {"destroy without counters (accounting off)",
       Tcp(kDelType, "192.0.2.1", 40000, "192.0.2.10", 443), FlowClosed, true, "192.0.2.1",
       40000, "192.0.2.10", 443, 0, 0},
      {"loopback is outbound", Tcp(kNewType, "127.0.0.1", 5000, "127.0.0.1", 6000), FlowNew,
       true, "127.0.0.1", 5000, "127.0.0.1", 6000, 0, 0},
      {"between two own addresses is outbound",
       Tcp(kNewType, "192.0.2.2", 5000, "192.0.2.1", 80), FlowNew, true, "192.0.2.2", 5000,
       "192.0.2.1", 80, 0, 0},
      {"forwarded is inbound although neither end is ours",
       [] {
         // The source alone decides the direction. It is not a local address, so the flow is
         // inbound and the opening byte count, 1, is input.
         CtParams s = Tcp(kDelType, "10.0.0.5", 1234, "10.0.0.6", 80);
         s.origBytes = 1;
         s.replyBytes = 2;
         return s;
       }(),
       FlowClosed, false, "10.0.0.5", 1234, "10.0.0.6", 80, 1, 2},
      {"ipv6 outbound udp",
       [] {
         CtParams s = Tcp(kDelType, "2001:db8::1", 5353, "2001:db8::53", 53);
         s.proto = 17;
         s.origBytes = 70;
         s.replyBytes = 150;
         return s;
       }(),
       FlowClosed, true, "2001:db8::1", 5353, "2001:db8::53", 53, 150, 70},
      {"ipv4-mapped addresses become plain ipv4 before the local lookup",
       [] {
         // The source matches the local set just if it is unmapped first. Were it looked up as it
         // stands, the flow would be inbound and the expected 6 and 5 would be swapped.
         CtParams s = Tcp(kDelType, "::ffff:192.0.2.1", 40000, "::ffff:198.51.100.7", 443);
         s.origBytes = 5;
         s.replyBytes = 6;
         return s;
       }(),
       FlowClosed, true, "192.0.2.1", 40000, "198.51.100.7", 443, 6, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The flow's time is taken during the conversion, so it can be checked just as lying between
    // two readings of the same clock.
    const auto before = std::chrono::system_clock::now();
    std::optional<Flow> f = Convert(c.ct);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Kind, c.kind);
    EXPECT_EQ(f->Outbound, c.outbound);
    EXPECT_EQ(f->Proto, c.ct.proto);
    EXPECT_EQ(f->SrcIP, MustAddr(c.src));
    // The text is compared as well as the value, so an address that kept its mapped form would
    // show up here.
    EXPECT_EQ(f->SrcIP.String(), c.src);
    EXPECT_EQ(f->SrcPort, c.srcPort);
    EXPECT_EQ(f->DstIP, MustAddr(c.dst));
    EXPECT_EQ(f->DstIP.String(), c.dst);
    EXPECT_EQ(f->DstPort, c.dstPort);
    EXPECT_EQ(f->InputBytes, c.input);
    EXPECT_EQ(f->OutputBytes, c.output);
    EXPECT_FALSE(f->HasICMP);
    EXPECT_LE(before, f->Time);
    EXPECT_LE(f->Time, after);
  }
}

TEST_F(ConvertTest, IcmpCarriesTypeAndCodeAndNoPorts) {
  struct Case {
    const char* name;
    CtParams ct;
    bool hasICMP;
    uint8_t type, code;
  } kCases[] = {
      {"icmp echo request",
       [] {
         CtParams s;
         s.src = "192.0.2.1";
         s.dst = "192.0.2.10";
         s.proto = 1;
         s.icmpType = 8;
         s.icmpCode = 0;
         return s;
       }(),
       true, 8, 0},
      {"icmpv6 echo request",
       [] {
         CtParams s;
         s.src = "2001:db8::1";
         s.dst = "2001:db8::2";
         s.proto = 58;
         s.icmp6Type = 128;
         s.icmp6Code = 0;
         return s;
       }(),
       true, 128, 0},
      {"ports beside icmp data are dropped",
       [] {
         CtParams s;
         s.src = "192.0.2.1";
         s.dst = "192.0.2.10";
         s.proto = 1;
         s.srcPort = 7;
         s.dstPort = 9;
         s.icmpType = 3;
         s.icmpCode = 4;
         return s;
       }(),
       true, 3, 4},
      {"type without code is no icmp data",
       [] {
         CtParams s;
         s.src = "192.0.2.1";
         s.dst = "192.0.2.10";
         s.proto = 1;
         s.icmpType = 8;
         return s;
       }(),
       false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Flow> f = Convert(c.ct);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Proto, c.ct.proto);
    EXPECT_EQ(f->HasICMP, c.hasICMP);
    EXPECT_EQ(f->ICMPType, c.type);
    EXPECT_EQ(f->ICMPCode, c.code);
    EXPECT_EQ(f->SrcPort, 0);
    EXPECT_EQ(f->DstPort, 0);
    EXPECT_TRUE(f->Outbound);
  }
}

// Every event is counted by its kind before anything can drop it.
TEST_F(ConvertTest, CountsEveryEventEvenWhenItYieldsNothing) {
  // The delta lists new, destroy and other in that order. Expectation messages count as other
  // whatever their own kind is, whereas a message lacking an address still counts as the new or
  // destroy it is.
  struct Case {
    const char* name;
    CtParams ct;
    ReceivedCounts delta;
  } kCases[] = {
      {"update",
       [] {
         CtParams s = Tcp(kNewType, "192.0.2.1", 1, "192.0.2.10", 2);
         s.flags = 0;
         return s;
       }(),
       {0, 0, 1}},
      {"expectation new", [] { CtParams s; s.type = ExpType(IPCTNL_MSG_EXP_NEW); return s; }(),
       {0, 0, 1}},
      {"expectation destroy",
       [] { CtParams s; s.type = ExpType(IPCTNL_MSG_EXP_DELETE); s.flags = 0; return s; }(),
       {0, 0, 1}},
      {"new without source", Tcp(kNewType, "", 1, "192.0.2.10", 2), {1, 0, 0}},
      {"destroy without destination", Tcp(kDelType, "192.0.2.1", 1, "", 2), {0, 1, 0}},
      {"new without addresses", Tcp(kNewType, "", 1, "", 2), {1, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counters run on through the table, so each row is judged by the difference and not by
    // the total.
    const ReceivedCounts before = w_->Received();
    EXPECT_FALSE(Convert(c.ct));
    const ReceivedCounts after = w_->Received();
    EXPECT_EQ(after.gotNew - before.gotNew, c.delta.gotNew);
    EXPECT_EQ(after.gotDestroy - before.gotDestroy, c.delta.gotDestroy);
    EXPECT_EQ(after.gotOther - before.gotOther, c.delta.gotOther);
  }
  // A connection message without any tuple at all.
  CtEvent bare;
  // Built by hand and passed directly to convert, without the encoder and decoder in between.
  bare.kind = CtEventKind::kDestroy;
  bare.hasFlow = false;
  EXPECT_FALSE(w_->convert(bare));
  // The total is 2: the table's destroy without destination, and this one. Another destroy row in
  // the table would change it.
  EXPECT_EQ(w_->Received().gotDestroy, 2u);
}

TEST_F(ConvertTest, LocalSetIsReplacedWhole) {
  EXPECT_TRUE(w_->isLocal(MustAddr("192.0.2.1")));
  // Lookup is by exact value: the mapped form is not what the set holds.
  EXPECT_FALSE(w_->isLocal(MustAddr("::ffff:192.0.2.1")));
  // The new set takes the place of the old one and is not merged with it, so the former address
  // must be gone.
  WatcherPeer::ReplaceLocal(*w_, {MustAddr("198.51.100.1")});
  EXPECT_FALSE(w_->isLocal(MustAddr("192.0.2.1")));
  EXPECT_TRUE(w_->isLocal(MustAddr("198.51.100.1")));
  // A new address counts as remote until the set is refreshed.
  std::optional<Flow> f = Convert(Tcp(kNewType, "192.0.2.1", 1, "198.51.100.9", 2));
  ASSERT_TRUE(f);
  // The source was local until the replacement above, so this shows that the conversion uses the
  // current set.
  EXPECT_FALSE(f->Outbound);
}

TEST(RefreshLocal, ListsTheHostsOwnAddresses) {
  auto w = WatcherPeer::Detached();
  // A detached watcher does not know even the loopback address until the set is loaded.
  EXPECT_FALSE(w->isLocal(MustAddr("127.0.0.1")));
  ASSERT_TRUE(w->refreshLocal());
  // Depends on the machine running the test, which needs its loopback interface up with this
  // address.
  EXPECT_TRUE(w->isLocal(MustAddr("127.0.0.1")));
  // An address from a range reserved for documentation, which a host should not have.
  EXPECT_FALSE(w->isLocal(MustAddr("192.0.2.254")));
}

TEST(WatcherRun, RefusesWithoutGroupsOrSocket) {
  auto w = WatcherPeer::Detached();
  int calls = 0;
  auto st = w->Run({.NewEvents = false, .DestroyEvents = false}, [&](const Flow&) { calls++; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "flows: no conntrack groups selected");
  st = w->Run({}, [&](const Flow&) { calls++; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "flows: listen on conntrack groups: no netlink connection");
  EXPECT_EQ(calls, 0);
  w->Close();
  w->Close();
}

}  // namespace
}  // namespace flows
