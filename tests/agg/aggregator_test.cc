#include "agg/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace agg {
namespace {

using namespace std::chrono_literals;

net::IPAddr IP(std::string_view s) { return net::IPAddr::Parse(s).value(); }

FlowKey Flow(std::string_view dst, uint16_t port = 443, std::string_view src = "10.0.0.5",
             std::string proto = "TCP", std::string dir = "outbound") {
  return FlowKey{std::move(dir), std::move(proto), IP(src), IP(dst), port, {}, {}};
}

DNSKey Question(std::string domain, std::string qtype = "A", std::string_view src = "10.0.0.5",
                std::string proto = "UDP") {
  return DNSKey{IP(src), std::move(domain), std::move(qtype), std::move(proto)};
}

// The numbers of a drained key's type and transport texts, for the types
// these tests use.
uint16_t TypeOf(std::string_view name) {
  if (name == "A") return 1;
  if (name == "MX") return 15;
  if (name == "AAAA") return 28;
  ADD_FAILURE() << "no type " << name;
  return 0;
}

DNSTransport TransportOf(std::string_view name) {
  return name == "TCP" ? DNSTransport::kTCP : DNSTransport::kUDP;
}

// What a message with these texts in its events tells a row: answers as
// addresses joined by ",", a response code's name ("" for a query) and
// flag names joined by ",".
struct Told {
  std::vector<dnsparse::Answer> answers;
  DNSValues values;
};

Told Tell(std::string_view answers, std::string_view rcode, std::string_view flags) {
  Told t;
  for (size_t at = 0; at < answers.size();) {
    const size_t end = std::min(answers.find(',', at), answers.size());
    t.answers.push_back(dnsparse::Answer::Of(IP(answers.substr(at, end - at))));
    at = end + 1;
  }
  t.values.Answers = t.answers;
  if (!rcode.empty()) {
    const std::string_view kCodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN"};
    const auto* c = std::find(std::begin(kCodes), std::end(kCodes), rcode);
    EXPECT_NE(c, std::end(kCodes)) << rcode;
    t.values.Rcode = static_cast<uint8_t>(c - std::begin(kCodes));
  }
  const struct {
    std::string_view name;
    uint16_t bit;
  } kBits[] = {{"QR", 0x8000}, {"AA", 0x0400}, {"TC", 0x0200}, {"RD", 0x0100}, {"RA", 0x0080}};
  for (size_t at = 0; at < flags.size();) {
    const size_t end = std::min(flags.find(',', at), flags.size());
    bool known = false;
    for (const auto& b : kBits) {
      if (b.name == flags.substr(at, end - at)) t.values.Flags |= b.bit, known = true;
    }
    EXPECT_TRUE(known) << flags;
    at = end + 1;
  }
  return t;
}

// One message's add, told in texts.
void AddDNS(Aggregator& a, const DNSKeyRef& k, std::string_view answers, std::string_view rcode,
            std::string_view flags, Time t) {
  const Told told = Tell(answers, rcode, flags);
  a.AddDNS(k, told.values, t);
}

void AddDNS(Aggregator& a, const DNSKey& k, std::string_view answers, std::string_view rcode,
            std::string_view flags, Time t) {
  AddDNS(a, DNSKeyRef{k.SrcIP, k.Domain, TypeOf(k.QType), TransportOf(k.Protocol)}, answers,
         rcode, flags, t);
}

const Time t0 = Time{} + 1'740'816'930s;

class AggregatorTest : public ::testing::Test {
 protected:
  Aggregator a{20000, 30s};
};

TEST_F(AggregatorTest, FlowRowAccumulates) {
  a.AddFlow(Flow("192.0.2.9"), 0, 0, t0);
  a.AddFlow(Flow("192.0.2.9"), 100, 2000, t0 + 5s);
  // LastSeen takes what the caller passes, in call order, even if earlier.
  a.AddFlow(Flow("192.0.2.9"), 1, 2, t0 + 3s);
  auto d = a.Drain(false);
  ASSERT_EQ(d.flows.size(), 1u);
  const FlowEntry& e = d.flows[0];
  EXPECT_EQ(e.Key, Flow("192.0.2.9"));
  EXPECT_EQ(e.Stat.Count, 3u);
  EXPECT_EQ(e.Stat.InputBytes, 101u);
  EXPECT_EQ(e.Stat.OutputBytes, 2002u);
  EXPECT_EQ(e.Stat.FirstSeen, t0);
  EXPECT_EQ(e.Stat.LastSeen, t0 + 3s);
  EXPECT_TRUE(d.dns.empty());
}

// Every one of the five fields separates rows; an IPv6 zone is part of the
// address.
TEST_F(AggregatorTest, WholeKeySeparatesRows) {
  const FlowKey keys[] = {
      Flow("192.0.2.9"),
      Flow("192.0.2.9", 443, "10.0.0.5", "TCP", "inbound"),
      Flow("192.0.2.9", 443, "10.0.0.5", "UDP"),
      Flow("192.0.2.9", 443, "10.0.0.6"),
      Flow("192.0.2.9", 444),
      Flow("192.0.2.10"),
      Flow("fe80::1"),
      Flow("fe80::1%eth0"),
      Flow("::ffff:192.0.2.9"),  // a mapped address is not the IPv4 one
  };
  for (int round = 0; round < 2; round++) {
    for (const auto& k : keys) a.AddFlow(k, 1, 1, t0);
  }
  auto d = a.Drain(false);
  ASSERT_EQ(d.flows.size(), std::size(keys));
  for (const auto& e : d.flows) EXPECT_EQ(e.Stat.Count, 2u);

  const DNSKey qs[] = {Question("example.test"), Question("example.test", "AAAA"),
                       Question("Example.test"), Question("example.test", "A", "10.0.0.6"),
                       Question("example.test", "A", "10.0.0.5", "TCP")};
  for (int round = 0; round < 3; round++) {
    for (const auto& q : qs) AddDNS(a, q, "", "", "", t0);
  }
  d = a.Drain(false);
  ASSERT_EQ(d.dns.size(), std::size(qs));
  for (const auto& e : d.dns) EXPECT_EQ(e.Stat.Count, 3u);
}

TEST_F(AggregatorTest, NewDestinationPerWindow) {
  EXPECT_TRUE(a.AddFlow(Flow("192.0.2.9"), 0, 0, t0));
  // Same destination under any other key is not new.
  const FlowKey others[] = {
      Flow("192.0.2.9"),
      Flow("192.0.2.9", 53),
      Flow("192.0.2.9", 443, "10.0.0.6"),
      Flow("192.0.2.9", 443, "10.0.0.5", "UDP"),
      Flow("192.0.2.9", 443, "10.0.0.5", "TCP", "inbound"),
  };
  for (const auto& k : others) {
    SCOPED_TRACE(k.DstPort);
    EXPECT_FALSE(a.AddFlow(k, 0, 0, t0));
  }
  EXPECT_TRUE(a.AddFlow(Flow("192.0.2.10"), 0, 0, t0));
  EXPECT_TRUE(a.AddFlow(Flow("fe80::1%eth0"), 0, 0, t0));
  EXPECT_TRUE(a.AddFlow(Flow("fe80::1%eth1"), 0, 0, t0));

  // A DNS drain is a drain too: both tables and the set start afresh.
  (void)a.Drain(false);
  EXPECT_TRUE(a.AddFlow(Flow("192.0.2.9", 53), 0, 0, t0));
  EXPECT_FALSE(a.AddFlow(Flow("192.0.2.9"), 0, 0, t0));
  (void)a.Drain(true);
  EXPECT_TRUE(a.AddFlow(Flow("192.0.2.9"), 0, 0, t0));
}

TEST_F(AggregatorTest, DNSRowCountsAndTimes) {
  const DNSKey q = Question("www.example.test");
  AddDNS(a, q, "", "", "RD", t0 + 2s);
  AddDNS(a, q, "192.0.2.1", "NOERROR", "QR,RD,RA", t0 + 4s);
  AddDNS(a, q, "", "", "RD", t0 + 3s);
  auto d = a.Drain(false);
  ASSERT_EQ(d.dns.size(), 1u);
  const DNSEntry& e = d.dns[0];
  EXPECT_EQ(e.Key, q);
  EXPECT_EQ(e.Stat.Count, 3u);
  EXPECT_EQ(e.Stat.FirstSeen, t0 + 2s);
  EXPECT_EQ(e.Stat.LastSeen, t0 + 3s);
  EXPECT_TRUE(d.flows.empty());
}

// The texts after each step of a history, checked one history prefix at a
// time (a drained row cannot be looked at without ending the window).
TEST(AggregatorDNS, TextsAfterEachStep) {
  struct Step {
    const char *answers, *rcode, *flags;
    const char *wantAnswers, *wantRcode, *wantFlags;
  } kSteps[] = {
      {"192.0.2.1", "NOERROR", "QR,RD,RA", "192.0.2.1", "NOERROR", "QR,RD,RA"},
      // A later query carries no answers or code: nothing is cleared.
      {"", "", "RD", "192.0.2.1", "NOERROR", "RD"},
      {"", "", "", "192.0.2.1", "NOERROR", "RD"},
      {"192.0.2.7", "", "", "192.0.2.7", "NOERROR", "RD"},
      {"", "NXDOMAIN", "QR,RD", "192.0.2.7", "NXDOMAIN", "QR,RD"},
  };
  for (size_t n = 1; n <= std::size(kSteps); n++) {
    SCOPED_TRACE(n);
    Aggregator a(10, 30s);
    for (size_t i = 0; i < n; i++) {
      AddDNS(a, Question("q.test"), kSteps[i].answers, kSteps[i].rcode, kSteps[i].flags, t0);
    }
    auto d = a.Drain(false);
    ASSERT_EQ(d.dns.size(), 1u);
    EXPECT_EQ(d.dns[0].Stat.Answers, kSteps[n - 1].wantAnswers);
    EXPECT_EQ(d.dns[0].Stat.RcodeName, kSteps[n - 1].wantRcode);
    EXPECT_EQ(d.dns[0].Stat.Flags, kSteps[n - 1].wantFlags);
  }
}

// A row keeps the wire's numbers and address bytes and spells them only at
// the drain: the texts are the ones the message's own accessors give, a
// type or code without a name included, and the latest answers win even
// when only their order or their length changed.
TEST(AggregatorDNS, DrainSpellsWhatTheWireSaid) {
  const uint8_t mappedBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  const dnsparse::Answer a1 = dnsparse::Answer::Of(IP("192.0.2.1"));
  const dnsparse::Answer mapped = dnsparse::Answer::Of(net::IPAddr::FromV6Bytes(mappedBytes));
  const dnsparse::Answer v6 = dnsparse::Answer::Of(IP("2001:db8::7"));
  const dnsparse::Answer plain9 = dnsparse::Answer::Of(IP("192.0.2.9"));
  std::vector<dnsparse::Answer> many;
  for (int i = 1; i <= 8; i++) many.push_back(dnsparse::Answer::Of(IP("2001:db8::" + std::to_string(i))));
  const std::vector<dnsparse::Answer> three = {a1, mapped, v6}, rotated = {v6, a1, mapped};
  struct Step {
    const char* name;
    std::vector<dnsparse::Answer> answers;
    std::optional<uint8_t> rcode;
    uint16_t flags;
    const char *wantAnswers, *wantRcode, *wantFlags;
  } kSteps[] = {
      {"a query", {}, std::nullopt, 0x0100, "", "", "RD"},
      {"three answers, one of them mapped", three, 0, 0x8180, "192.0.2.1,192.0.2.9,2001:db8::7",
       "NOERROR", "QR,RD,RA"},
      {"the same again", three, 0, 0x8180, "192.0.2.1,192.0.2.9,2001:db8::7", "NOERROR",
       "QR,RD,RA"},
      {"the same addresses rotated", rotated, 0, 0x8180, "2001:db8::7,192.0.2.1,192.0.2.9",
       "NOERROR", "QR,RD,RA"},
      {"only bits without a name", {}, std::nullopt, 0x780F, "2001:db8::7,192.0.2.1,192.0.2.9",
       "NOERROR", "QR,RD,RA"},
      {"a code without a name", {}, 11, 0x840B, "2001:db8::7,192.0.2.1,192.0.2.9", "RCODE11",
       "QR,AA"},
      {"more answers than fit inline",
       many, 0, 0x8180,
       "2001:db8::1,2001:db8::2,2001:db8::3,2001:db8::4,2001:db8::5,2001:db8::6,2001:db8::7,"
       "2001:db8::8",
       "NOERROR", "QR,RD,RA"},
      {"then one", {plain9}, 3, 0x8183, "192.0.2.9", "NXDOMAIN", "QR,RD,RA"},
      {"its mapped form: other bytes, same text", {mapped}, 3, 0x8183, "192.0.2.9", "NXDOMAIN",
       "QR,RD,RA"},
  };
  const net::IPAddr client = IP("10.0.0.5");
  // A short name is kept whole beside its counts, a longer one partly on
  // the heap: both must spell the same.
  for (const std::string domain : {"q.test", "a-name-too-long-for-its-row-slot.q.test"}) {
  for (size_t n = 1; n <= std::size(kSteps); n++) {
    SCOPED_TRACE(kSteps[n - 1].name);
    SCOPED_TRACE(domain);
    Aggregator a(10, 30s);
    for (size_t i = 0; i < n; i++) {
      a.AddDNS(DNSKeyRef{client, domain, 65280, DNSTransport::kTCP},
               DNSValues{kSteps[i].answers, kSteps[i].rcode, kSteps[i].flags}, t0);
    }
    const Drained d = a.Drain(false);
    ASSERT_EQ(d.dns.size(), 1u);
    EXPECT_EQ(d.dns[0].Key, Question(domain, "TYPE65280", "10.0.0.5", "TCP"));
    EXPECT_EQ(d.dns[0].Stat.Count, n);
    EXPECT_EQ(d.dns[0].Stat.Answers, kSteps[n - 1].wantAnswers);
    EXPECT_EQ(d.dns[0].Stat.RcodeName, kSteps[n - 1].wantRcode);
    EXPECT_EQ(d.dns[0].Stat.Flags, kSteps[n - 1].wantFlags);
  }
  }
}

TEST(AggregatorFull, CountsRowsOfBothKinds) {
  struct Case {
    int flowRows, dnsRows;
    bool want;
  } kCases[] = {
      {0, 0, false}, {1, 0, false}, {0, 1, false}, {1, 1, true},
      {2, 0, true},  {0, 2, true},  {3, 4, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.flowRows << " flow rows, " << c.dnsRows << " dns rows");
    Aggregator a(2, 30s);
    for (int i = 0; i < c.flowRows; i++) {
      // Repeats of a row are not rows.
      a.AddFlow(Flow("192.0.2.9", static_cast<uint16_t>(i + 1)), 0, 0, t0);
      a.AddFlow(Flow("192.0.2.9", static_cast<uint16_t>(i + 1)), 0, 0, t0);
    }
    for (int i = 0; i < c.dnsRows; i++) {
      AddDNS(a, Question("q" + std::to_string(i) + ".test"), "", "", "", t0);
      AddDNS(a, Question("q" + std::to_string(i) + ".test"), "", "", "", t0);
    }
    EXPECT_EQ(a.Full(), c.want);
    // The row counts the metrics page shows, within the ceiling.
    if (c.flowRows + c.dnsRows <= a.Ceiling()) {
      EXPECT_EQ(a.Rows().flows, static_cast<uint64_t>(c.flowRows));
      EXPECT_EQ(a.Rows().dns, static_cast<uint64_t>(c.dnsRows));
    }
    (void)a.Drain(c.want);
    EXPECT_FALSE(a.Full());
    EXPECT_EQ(a.Rows().flows + a.Rows().dns, 0u);
  }
}

// The hard ceiling and the fill announcement, one window at a time: new keys
// past the ceiling are refused and counted, known keys are still counted at
// the ceiling, and the announcement comes once, from the add that reaches
// maxKeys, and again after a drain.
TEST(AggregatorCeiling, RefusesPastCeilingAndAnnouncesFill) {
  struct Case {
    const char* name;
    int64_t maxKeys;
    int newFlows, newDNS;  // distinct new keys added, flows first
    int64_t wantCeiling;
    size_t wantRows;
    uint64_t wantRefused;
    int wantAnnounced;
    int announcedAfterAdd;  // the add (1-based) that announces; 0: none
  } kCases[] = {
      {"below maxKeys", 8, 3, 4, 10, 7, 0, 0, 0},
      {"reaches maxKeys", 8, 4, 4, 10, 8, 0, 1, 8},
      {"up to the ceiling", 8, 5, 5, 10, 10, 0, 1, 8},
      {"past the ceiling", 8, 6, 6, 10, 10, 2, 1, 8},
      {"dns only past it", 8, 0, 15, 10, 10, 5, 1, 8},
      {"one key", 1, 1, 3, 2, 2, 2, 1, 1},
      {"default size", 20000, 0, 25010, 25000, 25000, 10, 1, 20000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Aggregator a(c.maxKeys, 30s);
    int adds = 0, announced = 0, announcedAt = 0;
    a.SetOnFull([&] {
      announced++;
      announcedAt = adds;
    });
    EXPECT_EQ(a.Ceiling(), c.wantCeiling);
    int newDst = 0;
    for (int i = 0; i < c.newFlows; i++) {
      adds++;
      newDst += a.AddFlow(Flow("10.1.0." + std::to_string(i + 1)), 1, 1, t0);
    }
    for (int i = 0; i < c.newDNS; i++) {
      adds++;
      AddDNS(a, Question("n" + std::to_string(i) + ".test"), "", "", "", t0);
    }
    // A refused flow key reports no new destination.
    EXPECT_EQ(newDst, std::min<int>(c.newFlows, static_cast<int>(c.wantCeiling)));
    // Known keys are still counted at the ceiling.
    if (c.newFlows > 0) a.AddFlow(Flow("10.1.0.1"), 1, 1, t0);
    if (c.newDNS > 0) AddDNS(a, Question("n0.test"), "", "", "", t0);
    EXPECT_EQ(a.Refused(), c.wantRefused);
    EXPECT_EQ(a.Overflows(), c.wantRefused);
    EXPECT_EQ(announced, c.wantAnnounced);
    EXPECT_EQ(announcedAt, c.announcedAfterAdd);

    Drained d = a.Drain(true);
    EXPECT_EQ(d.flows.size() + d.dns.size(), c.wantRows);
    uint64_t counted = 0;
    for (const auto& e : d.flows) counted += e.Stat.Count;
    for (const auto& e : d.dns) counted += e.Stat.Count;
    EXPECT_EQ(counted + c.wantRefused,
              static_cast<uint64_t>(c.newFlows + c.newDNS + (c.newFlows > 0) + (c.newDNS > 0)));
    EXPECT_EQ(a.Overflows(), c.wantRefused + 1);

    // The next window takes keys again and announces its own fill.
    for (int64_t i = 0; i < c.maxKeys; i++) {
      AddDNS(a, Question("w" + std::to_string(i) + ".test"), "", "", "", t0);
    }
    EXPECT_EQ(a.Refused(), c.wantRefused);
    EXPECT_EQ(announced, c.wantAnnounced + 1);
  }
}

// The announcement may call back into the aggregator (it runs without the
// lock), and without one set nothing is called.
TEST(AggregatorCeiling, AnnouncementRunsWithoutTheLock) {
  Aggregator a(2, 30s);
  bool full = false;
  a.SetOnFull([&] { full = a.Full(); });
  AddDNS(a, Question("a.test"), "", "", "", t0);
  AddDNS(a, Question("b.test"), "", "", "", t0);
  EXPECT_TRUE(full);
  a.SetOnFull({});
  (void)a.Drain(false);
  AddDNS(a, Question("a.test"), "", "", "", t0);
  AddDNS(a, Question("b.test"), "", "", "", t0);
  EXPECT_TRUE(a.Full());
}

// A borrowed key finds the row of the equal owned key and vice versa.
TEST(AggregatorRefKeys, BorrowedAndOwnedKeysShareRows) {
  Aggregator a(100, 30s);
  const net::IPAddr src = IP("10.0.0.5"), dst = IP("192.0.2.9");
  a.AddFlow(Flow("192.0.2.9"), 1, 2, t0);
  EXPECT_FALSE(a.AddFlow(FlowKeyRef{"outbound", "TCP", src, dst, 443, "", {}}, 1, 2, t0));
  a.AddFlow(FlowKeyRef{"outbound", "TCP", src, dst, 443, "web.service", 33}, 1, 2, t0);
  a.AddFlow(FlowKey{"outbound", "TCP", src, dst, 443, "web.service", 33}, 1, 2, t0);
  const std::string domain = "www.example.test";
  AddDNS(a, DNSKeyRef{src, domain, 1}, "", "", "RD", t0);
  AddDNS(a, Question("www.example.test"), "192.0.2.1", "NOERROR", "QR", t0);
  AddDNS(a, DNSKeyRef{src, domain, 28}, "", "", "RD", t0);
  // Over TCP: a row of its own, found again by either form.
  AddDNS(a, DNSKeyRef{src, domain, 1, DNSTransport::kTCP}, "", "", "RD", t0);
  AddDNS(a, Question("www.example.test", "A", "10.0.0.5", "TCP"), "192.0.2.2", "", "", t0);
  AddDNS(a, DNSKeyRef{src, domain, 1, DNSTransport::kTCP}, "", "", "RD", t0);
  const Drained d = a.Drain(false);
  ASSERT_EQ(d.flows.size(), 2u);
  EXPECT_EQ(d.flows[0].Stat.Count, 2u);
  EXPECT_EQ(d.flows[1].Stat.Count, 2u);
  ASSERT_EQ(d.dns.size(), 3u);
  EXPECT_EQ(d.dns[0].Key, Question("www.example.test", "A", "10.0.0.5", "TCP"));
  EXPECT_EQ(d.dns[0].Stat.Count, 3u);
  EXPECT_EQ(d.dns[0].Stat.Answers, "192.0.2.2");
  EXPECT_EQ(d.dns[1].Key, Question("www.example.test"));
  EXPECT_EQ(d.dns[1].Stat.Count, 2u);
  EXPECT_EQ(d.dns[1].Stat.Answers, "192.0.2.1");
}

// Adds that revisit rows in an order where keys meet in the row index must
// each land on their own row, in every window. Each window asks half of the
// last one's names again, so an index left pointing at drained rows would be
// followed. A small index holds only some rows (the rest are found through
// the table) and must give the same rows as a full one.
TEST(AggregatorRowIndex, CollidingKeysKeepTheirOwnRows) {
  for (const size_t indexSlots : {size_t{64}, size_t{16}, Aggregator::kMaxDNSSlots}) {
    SCOPED_TRACE(indexSlots);
    Aggregator a(40, 30s, indexSlots);
    const net::IPAddr src = IP("10.0.0.5");
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) names.push_back("n" + std::to_string(i) + ".example.test");
    for (int window = 0; window < 3; window++) {
      std::map<std::string, uint64_t> want;
      // 40 rows fit under the ceiling (50); each name is asked (i % 3) + 1
      // times, in an order that revisits rows after others were added.
      for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 40; i++) {
          const int k = (i * 7 + window * 140) % 300;
          if (round > k % 3) continue;
          AddDNS(a, DNSKeyRef{src, names[k], 1}, round == 0 ? "" : "192.0.2.1", "", "RD", t0);
          want[names[k]]++;
        }
      }
      const Drained d = a.Drain(false);
      std::map<std::string, uint64_t> got;
      for (const DNSEntry& e : d.dns) got[e.Key.Domain] = e.Stat.Count;
      EXPECT_EQ(got, want) << "window " << window;
    }
  }
}

// The index grows by rebuilding itself from the hashes it holds: a row left
// out of a rebuild is found again only through the table (or, with the index
// believed complete, not at all and counted twice), so every doubling is
// crossed with rows revisited after it, over several windows, and a drain
// must hand a grown index back.
TEST(AggregatorRowIndex, GrowsThroughEveryDoublingAndStartsSmallAgainAtEachDrain) {
  Aggregator a(3000, 30s);
  const size_t first = a.DNSIndexSlots();
  ASSERT_GT(first, 0u);
  const net::IPAddr v4 = IP("10.0.0.5");
  const net::IPAddr v6 = IP("2001:db8::5");
  for (const int rows : {2500, 40, 700}) {
    SCOPED_TRACE(rows);
    std::map<std::string, uint64_t> want;
    for (int i = 0; i < rows; i++) {
      const std::string name = "g" + std::to_string(i) + ".example.test";
      // Every earlier row is asked again once the table has grown past it.
      for (int k = 0; k <= i % 2; k++) {
        AddDNS(a, DNSKeyRef{i % 3 == 0 ? v6 : v4, name, 28}, "", "", "", t0);
        want[name]++;
      }
      if (i % 97 == 0) {
        for (int j = 0; j < i; j += 13) {
          const std::string again = "g" + std::to_string(j) + ".example.test";
          AddDNS(a, DNSKeyRef{j % 3 == 0 ? v6 : v4, again, 28}, "", "", "", t0);
          want[again]++;
        }
      }
    }
    EXPECT_GE(a.DNSIndexSlots(), 2u * static_cast<size_t>(rows));
    EXPECT_EQ(a.Rows().dns, static_cast<uint64_t>(rows));
    const Drained d = a.Drain(false);
    std::map<std::string, uint64_t> got;
    for (const DNSEntry& e : d.dns) got[e.Key.Domain] += e.Stat.Count;
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.DNSIndexSlots(), first);
  }
}

// Keys on either side of what a row's own storage holds (a name of 35 bytes
// and one of 36, long names alike but for their last byte, a name of 255
// bytes and one of 256, an address with a zone and without, an IPv4 client
// and its mapped IPv6 form) are rows of their own, found again, whichever
// store keeps them.
TEST(AggregatorRowIndex, KeysAtTheEdgesOfARowSlotKeepTheirOwnRows) {
  const std::string n35 = "n" + std::string(28, 'x') + ".test1";
  const std::string n36 = n35 + "2";
  ASSERT_EQ(n35.size(), 35u);
  const DNSKey keys[] = {
      Question(n35),
      Question(n36),
      Question(n35 + std::string(200, 'y')),
      Question(n35 + std::string(199, 'y') + "w"),
      Question(n35 + std::string(220, 'y')),
      Question(n35 + std::string(221, 'y')),
      Question(n35, "A", "fe80::1"),
      Question(n35, "A", "fe80::1%eth0"),
      Question(n35, "A", "fe80::1%eth1"),
      Question(n35, "A", "::ffff:10.0.0.5"),
      Question(n35, "AAAA"),
      Question(n35, "A", "10.0.0.5", "TCP"),
  };
  Aggregator a(100, 30s);
  for (int round = 1; round <= 3; round++) {
    for (size_t i = 0; i < std::size(keys); i++) {
      // Key i is asked i + 1 times in all: once in each of its first rounds.
      if (static_cast<size_t>(round) <= i + 1) AddDNS(a, keys[i], "", "", "RD", t0);
    }
  }
  for (size_t i = 0; i < std::size(keys); i++) {
    for (size_t k = 3; k < i + 1; k++) AddDNS(a, keys[i], "", "", "RD", t0);
  }
  const Drained d = a.Drain(false);
  std::map<std::string, uint64_t> got, want;
  for (const DNSEntry& e : d.dns) {
    got[e.Key.SrcIP.String() + " " + e.Key.Domain + " " + e.Key.QType + " " + e.Key.Protocol] =
        e.Stat.Count;
  }
  for (size_t i = 0; i < std::size(keys); i++) {
    const DNSKey& k = keys[i];
    want[k.SrcIP.String() + " " + k.Domain + " " + k.QType + " " + k.Protocol] = i + 1;
  }
  EXPECT_EQ(got, want);
}

// Answer lists too long for a row's inline room live behind a pointer that
// moves with the row whenever the rows are rebuilt into a larger store; each
// row must keep its own list through every doubling, and grow it in place.
TEST(AggregatorRowIndex, LongAnswerListsMoveWithTheirRows) {
  Aggregator a(2000, 30s);
  const net::IPAddr src = IP("10.0.0.5");
  std::vector<std::string> names, answers;
  for (int i = 0; i < 1500; i++) {
    names.push_back("h" + std::to_string(i) + ".example.test");
    std::string list;
    for (int k = 0; k < 2 + i % 7; k++) {
      if (k != 0) list += ',';
      list += "2001:db8:" + std::to_string(i + 1) + "::" + std::to_string(k + 1);
    }
    answers.push_back(list);
  }
  for (int i = 0; i < 1500; i++) {
    // First a short list, then the row's own longer one, then a query.
    AddDNS(a, DNSKeyRef{src, names[i], 28}, "2001:db8::1", "NOERROR", "QR,RD,RA", t0);
    AddDNS(a, DNSKeyRef{src, names[i], 28}, answers[i], "NOERROR", "QR,RD,RA", t0);
    if (i % 5 == 0) AddDNS(a, DNSKeyRef{src, names[i / 2], 28}, "", "", "RD", t0);
  }
  const Drained d = a.Drain(false);
  ASSERT_EQ(d.dns.size(), 1500u);
  std::map<std::string, std::string> got;
  for (const DNSEntry& e : d.dns) got[e.Key.Domain] = e.Stat.Answers;
  for (int i = 0; i < 1500; i++) EXPECT_EQ(got[names[i]], answers[i]) << names[i];
}

TEST_F(AggregatorTest, OverflowsCountEarlyDrainsOnly) {
  EXPECT_EQ(a.Overflows(), 0u);
  auto d = a.Drain(true);
  EXPECT_TRUE(d.flows.empty());
  EXPECT_TRUE(d.dns.empty());
  EXPECT_EQ(a.Overflows(), 1u);
  (void)a.Drain(false);
  EXPECT_EQ(a.Overflows(), 1u);
  a.AddFlow(Flow("192.0.2.9"), 0, 0, t0);
  (void)a.Drain(true);
  (void)a.Drain(true);
  EXPECT_EQ(a.Overflows(), 3u);
  EXPECT_EQ(New(5, 10s)->Overflows(), 0u);
}

TEST_F(AggregatorTest, FlowDrainOrder) {
  auto add = [&](const FlowKey& k, int times) {
    for (int i = 0; i < times; i++) a.AddFlow(k, 0, 0, t0);
  };
  // Inserted out of order; addresses compare by number, not by text
  // ("10.0.0.10" < "10.0.0.9" as text), IPv4 before IPv6, then zone.
  add(Flow("10.0.0.2"), 3);
  add(Flow("2001:db8::1"), 1);
  add(Flow("10.0.0.10", 443), 1);
  add(Flow("10.0.0.9", 443), 1);
  add(Flow("10.0.0.1"), 3);
  add(Flow("fe80::1%eth1"), 1);
  add(Flow("10.0.0.9", 53), 1);
  add(Flow("fe80::1"), 1);
  add(Flow("fe80::1%eth0"), 1);
  add(Flow("192.0.2.1"), 5);

  struct Want {
    const char* dst;
    uint16_t port;
    uint64_t count;
  } kWant[] = {
      {"192.0.2.1", 443, 5},    {"10.0.0.1", 443, 3}, {"10.0.0.2", 443, 3},
      {"10.0.0.9", 53, 1},      {"10.0.0.9", 443, 1}, {"10.0.0.10", 443, 1},
      {"2001:db8::1", 443, 1},  {"fe80::1", 443, 1},  {"fe80::1%eth0", 443, 1},
      {"fe80::1%eth1", 443, 1},
  };
  auto d = a.Drain(false);
  ASSERT_EQ(d.flows.size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.flows[i].Key.DstIP.String(), kWant[i].dst);
    EXPECT_EQ(d.flows[i].Key.DstPort, kWant[i].port);
    EXPECT_EQ(d.flows[i].Stat.Count, kWant[i].count);
  }
}

TEST_F(AggregatorTest, DNSDrainOrder) {
  auto add = [&](const std::string& domain, int times) {
    for (int i = 0; i < times; i++) AddDNS(a, Question(domain), "", "", "", t0);
  };
  add("b.test", 1);
  add("\xc3\xa9.test", 1);  // non-ASCII bytes sort after ASCII
  add("a.test", 1);
  add("Zulu.test", 1);  // upper case before lower case
  add("a.test.", 1);
  add("z.test", 4);
  add("m.test", 2);
  const char* kWant[] = {"z.test",  "m.test", "Zulu.test",    "a.test",
                         "a.test.", "b.test", "\xc3\xa9.test"};
  auto d = a.Drain(false);
  ASSERT_EQ(d.dns.size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.dns[i].Key.Domain, kWant[i]);
  }
}

// Rows that tie on count and name (a name's A and AAAA rows, several clients,
// both transports) come out in one order whatever order they were added in:
// the table's own order depends on a seed that changes from run to run.
TEST(AggregatorDrainOrder, TiesOnCountAndNameOrderByTypeClientAndTransport) {
  const net::IPAddr v4a = IP("10.0.0.5"), v4b = IP("10.0.0.17"), v6 = IP("2001:db8::1");
  // "AAAA" before "MX": the types' names order the rows, not their numbers.
  const std::vector<DNSKey> want = {
      {v4a, "n.test", "A", "TCP"}, {v4a, "n.test", "A", "UDP"},  {v4b, "n.test", "A", "UDP"},
      {v6, "n.test", "A", "UDP"},  {v4a, "n.test", "AAAA", "UDP"}, {v6, "n.test", "MX", "UDP"},
  };
  for (const int rotate : {0, 1, 3, 5}) {
    SCOPED_TRACE(rotate);
    Aggregator a(100, 30s);
    for (size_t i = 0; i < want.size(); i++) {
      const DNSKey& k = want[(want.size() - 1 - i + rotate) % want.size()];
      AddDNS(a, k, "", "", "", t0);
    }
    const Drained d = a.Drain(false);
    ASSERT_EQ(d.dns.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(d.dns[i].Key.QType, want[i].QType);
      EXPECT_EQ(d.dns[i].Key.SrcIP, want[i].SrcIP);
      EXPECT_EQ(d.dns[i].Key.Protocol, want[i].Protocol);
    }
  }
}

// Flow rows that tie on count, destination and port (both transports, both
// directions, several sources or owners of one service port) likewise.
TEST(AggregatorDrainOrder, FlowTiesOrderByProtocolDirectionSourceAndOwner) {
  const net::IPAddr dst = IP("192.0.2.1"), v4a = IP("10.0.0.5"), v4b = IP("10.0.0.17"),
                    v6 = IP("2001:db8::1");
  const std::vector<FlowKeyRef> want = {
      {"inbound", "TCP", v4a, dst, 53, "", std::nullopt},
      {"outbound", "TCP", v4a, dst, 53, "", std::nullopt},
      {"outbound", "TCP", v4a, dst, 53, "a.service", 0},
      {"outbound", "TCP", v4a, dst, 53, "b.service", 0},
      {"outbound", "TCP", v4a, dst, 53, "b.service", 1000},
      {"outbound", "TCP", v4b, dst, 53, "", std::nullopt},
      {"outbound", "TCP", v6, dst, 53, "", std::nullopt},
      {"outbound", "UDP", v4a, dst, 53, "", std::nullopt},
  };
  for (const int rotate : {0, 1, 3, 5, 7}) {
    SCOPED_TRACE(rotate);
    Aggregator a(100, 30s);
    for (size_t i = 0; i < want.size(); i++) {
      (void)a.AddFlow(want[(want.size() - 1 - i + rotate) % want.size()], 0, 0, t0);
    }
    const Drained d = a.Drain(false);
    ASSERT_EQ(d.flows.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(i);
      const FlowKey& k = d.flows[i].Key;
      EXPECT_EQ(k.Protocol, want[i].Protocol);
      EXPECT_EQ(k.Direction, want[i].Direction);
      EXPECT_EQ(k.SrcIP, want[i].SrcIP);
      EXPECT_EQ(k.Unit, want[i].Unit);
      EXPECT_EQ(k.Uid, want[i].Uid);
    }
  }
}

// Adders on several threads while another drains: nothing is lost or counted
// twice, and each window reports each destination as new exactly once.
TEST(AggregatorConcurrency, AddsBalanceAcrossDrains) {
  // 375 distinct keys: the tables fill (early drains happen) but never reach
  // the ceiling, so nothing may be refused.
  Aggregator a(300, 30s);
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  std::atomic<int> running{kThreads};
  std::atomic<uint64_t> newDst{0};

  std::vector<Drained> drains;
  uint64_t earlyDrains = 0;
  std::thread drainer([&] {
    int n = 0;
    while (running.load() > 0) {
      const bool early = a.Full();
      earlyDrains += early;
      drains.push_back(a.Drain(early));
      if (++n % 64 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; t++) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kAdds; i++) {
        const auto port = static_cast<uint16_t>(i % 7);
        const std::string dst = "10.0." + std::to_string(t) + "." + std::to_string(i % 13);
        if (a.AddFlow(Flow(dst, port), 1, 10, t0 + std::chrono::milliseconds(i))) newDst++;
        AddDNS(a, Question("q" + std::to_string(i % 11) + ".test"), i % 2 ? "192.0.2.1" : "", "", "",
                 t0);
      }
      running--;
    });
  }
  for (auto& th : adders) th.join();
  drainer.join();
  drains.push_back(a.Drain(false));

  uint64_t flows = 0, in = 0, out = 0, dns = 0, distinctDst = 0;
  for (const auto& d : drains) {
    std::set<net::IPAddr> dsts;
    for (const auto& e : d.flows) {
      flows += e.Stat.Count;
      in += e.Stat.InputBytes;
      out += e.Stat.OutputBytes;
      dsts.insert(e.Key.DstIP);
      EXPECT_LE(e.Stat.FirstSeen, e.Stat.LastSeen);
    }
    distinctDst += dsts.size();
    for (const auto& e : d.dns) dns += e.Stat.Count;
  }
  EXPECT_EQ(flows, uint64_t{kThreads} * kAdds);
  EXPECT_EQ(in, uint64_t{kThreads} * kAdds);
  EXPECT_EQ(out, uint64_t{kThreads} * kAdds * 10);
  EXPECT_EQ(dns, uint64_t{kThreads} * kAdds);
  EXPECT_EQ(newDst.load(), distinctDst);
  EXPECT_EQ(a.Refused(), 0u);
  EXPECT_EQ(a.Overflows(), earlyDrains);
}

// A flood of new keys on several threads while another drains now and then:
// the rows never pass the ceiling, every add is either in a row or refused,
// and each window announces its fill at most once.
TEST(AggregatorConcurrency, FloodStaysUnderCeiling) {
  Aggregator a(100, 30s);
  std::atomic<uint64_t> announced{0};
  a.SetOnFull([&] { announced++; });
  constexpr int kThreads = 3;
  constexpr int kAdds = 20000;
  std::atomic<int> running{kThreads};
  uint64_t counted = 0, drainsCount = 0;
  size_t most = 0;
  std::thread drainer([&] {
    int n = 0;
    while (running.load() > 0) {
      // The flood must meet the ceiling once, whatever the threads' pace (a
      // drainer that always kept up would leave nothing refused to count).
      if (a.Refused() == 0) {
        std::this_thread::yield();
        continue;
      }
      if (++n % 16 == 0) {
        const Drained d = a.Drain(false);
        drainsCount++;
        most = std::max(most, d.dns.size() + d.flows.size());
        for (const auto& e : d.dns) counted += e.Stat.Count;
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; t++) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kAdds; i++) {
        AddDNS(a, Question("r" + std::to_string(t) + "-" + std::to_string(i) + ".test"), "", "", "",
                 t0);
      }
      running--;
    });
  }
  for (auto& th : adders) th.join();
  drainer.join();
  const Drained last = a.Drain(false);
  most = std::max(most, last.dns.size());
  for (const auto& e : last.dns) counted += e.Stat.Count;

  EXPECT_LE(static_cast<int64_t>(most), a.Ceiling());
  EXPECT_EQ(counted + a.Refused(), uint64_t{kThreads} * kAdds);
  EXPECT_GT(a.Refused(), 0u);
  EXPECT_EQ(a.Overflows(), a.Refused());
  EXPECT_GE(announced.load(), 1u);
  EXPECT_LE(announced.load(), drainsCount + 1);
}

}  // namespace
}  // namespace agg
