#include "enrich/name_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dnsparse/answers.h"
#include "dnsparse/dnsparse.h"
#include "dnsparse/wire_builder.h"

namespace enrich {
namespace {

using namespace std::chrono_literals;
using dnsparse::KeyedAnswer;
using dnsparse::testing::Bytes;
using dnsparse::testing::Cat;
using dnsparse::testing::Header;
using dnsparse::testing::kQuery;
using dnsparse::testing::kResponse;
using dnsparse::testing::Name;
using dnsparse::testing::Ptr;
using dnsparse::testing::Q;
using dnsparse::testing::RR;
using dnsparse::testing::U16;

constexpr uint16_t kA = 1, kCNAME = 5;

net::IPAddr IP(std::string_view s) { return *net::IPAddr::Parse(s); }

// Parses `msg` as the DNS handler does, then walks its answers from where
// the parser stopped; the parse is returned for its header and question.
dnsparse::Message Walk(const Bytes& msg, dnsparse::Answers& a) {
  const auto m = dnsparse::Parse(msg);
  EXPECT_TRUE(m.has_value());
  if (!m) return {};
  dnsparse::WalkAnswers(msg, *m, a);
  return *m;
}

// The question "www.example.com" sits at offset 12 in every message below.
const Bytes kWWW = Name({"www", "example", "com"});
const Bytes kCDN = Name({"edge", "cdn", "net"});

constexpr Time T0 = Time(1'000'000'000'000);

std::vector<KeyedAnswer> Ans(std::initializer_list<std::pair<const char*, uint32_t>> l) {
  std::vector<KeyedAnswer> v;
  for (auto [a, ttl] : l) v.push_back({IP(a), ttl});
  return v;
}

std::string NameOr(const NameTable::Name& n) { return n ? *n : "<none>"; }

TEST(NameTable, KeyedByClientAndAnswer) {
  NameTable t;
  t.Observe(IP("10.0.0.5"), "www.example.com", Ans({{"192.0.2.1", 60}, {"2001:db8::1", 60}}), T0);
  t.Observe(IP("10.0.0.6"), "mail.example.com", Ans({{"192.0.2.1", 60}}), T0);
  struct Case {
    const char* src;
    const char* dst;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.5", "192.0.2.1", "www.example.com"},
      {"10.0.0.5", "2001:db8::1", "www.example.com"},
      {"::ffff:10.0.0.5", "::ffff:192.0.2.1", "www.example.com"},  // mapped = plain
      {"10.0.0.6", "192.0.2.1", "mail.example.com"},
      {"192.0.2.1", "10.0.0.5", "<none>"},  // the reverse direction
      {"10.0.0.7", "192.0.2.1", "<none>"},  // another client
      {"10.0.0.5", "192.0.2.2", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    EXPECT_EQ(NameOr(t.Lookup(IP(c.src), IP(c.dst), T0 + 1s)), c.want);
  }
  const NameTableStats s = t.Stats();
  EXPECT_EQ(s.Inserted, 3u);
  EXPECT_EQ(s.Hits, 4u);
  EXPECT_EQ(s.Misses, 3u);
}

// One address answered for several names in turn: a lookup bounded by a
// time gets the name of the latest answer received by then, from the
// replaced-answer log where a later one has taken the slot; a time before
// every answer, a name too long for the log, or one pushed out of it give
// none rather than another lookup's name.
TEST(NameTable, LookupAtATimeGivesTheAnswerLatestThen) {
  using std::chrono::nanoseconds;
  const auto c = IP("10.0.0.5");
  const auto a = IP("192.0.2.1");
  const std::string longName = std::string(60, 'l') + ".test";
  NameTable t;
  t.Observe(c, "n0.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(100));
  t.Observe(c, "n1.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(200));
  t.Observe(c, longName, Ans({{"192.0.2.1", 60}}), T0, nanoseconds(300));
  t.Observe(c, "n0.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(400));
  t.Observe(c, "n3.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(500));
  struct Case {
    int64_t at;
    std::string want;
  };
  const Case cases[] = {
      {99, "<none>"},    // before the first answer
      {100, "n0.test"},  // an answer counts from its own time
      {150, "n0.test"}, {250, "n1.test"},
      {350, "<none>"},   // too long for the log
      {450, "n0.test"},  // the same name answered again
      {500, "n3.test"},  // the slot's own answer
      {10'000, "n3.test"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.at);
    EXPECT_EQ(NameOr(t.Lookup(c, a, T0 + 1s, nanoseconds(k.at))), k.want);
  }
  EXPECT_EQ(NameOr(t.Lookup(c, a, T0 + 1s)), "n3.test");  // no bound: the latest
  EXPECT_EQ(t.Stats().Replaced, 2u);

  // Answers to another pair, each replacing the one before, push the
  // oldest out of the log.
  for (size_t i = 0; i <= NameTable::kReplacedLog; i++) {
    t.Observe(c, "o" + std::to_string(i % 2), Ans({{"198.51.100.1", 60}}), T0,
              nanoseconds(1000 + static_cast<int64_t>(i)));
  }
  EXPECT_EQ(NameOr(t.Lookup(c, a, T0 + 1s, nanoseconds(450))), "<none>");
  EXPECT_EQ(NameOr(t.Lookup(c, a, T0 + 1s, nanoseconds(500))), "n3.test");
}

// A name answered again replaces nothing: lookups between its answers, and
// before the earliest of them (answers of several capture threads arrive in
// any order), get what they would if each answer had been logged, and
// repeats do not push the names that did change out of the log.
TEST(NameTable, SameNameAnsweredAgainKeepsTheLog) {
  using std::chrono::nanoseconds;
  const auto c = IP("10.0.0.5");
  const auto a = IP("192.0.2.1");
  NameTable t;
  t.Observe(c, "n0.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(100));
  t.Observe(c, "n1.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(200));
  for (size_t i = 0; i <= NameTable::kReplacedLog; i++) {
    t.Observe(c, "n1.test", Ans({{"192.0.2.1", 60}}), T0 + 1s,
              nanoseconds(300 + static_cast<int64_t>(i)));
  }
  t.Observe(c, "n1.test", Ans({{"192.0.2.1", 60}}), T0 + 1s, nanoseconds(190));
  struct Case {
    int64_t at;
    std::string want;
  };
  const Case cases[] = {
      {99, "<none>"}, {150, "n0.test"}, {189, "n0.test"}, {195, "n1.test"},
      {250, "n1.test"}, {10'000, "n1.test"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.at);
    EXPECT_EQ(NameOr(t.Lookup(c, a, T0 + 2s, nanoseconds(k.at))), k.want);
  }
  EXPECT_EQ(t.Stats().Updated, NameTable::kReplacedLog + 3);
  // The repeats keep the pair for their own TTL.
  EXPECT_EQ(NameOr(t.Lookup(c, a, T0 + 1s + 60s + 299s)), "n1.test");
}

// The table starts small and grows its index with its pairs: every pair
// added on the way to the bound must still be found, and the bound still
// evicts the least recently used one.
TEST(NameTable, GrowsToItsBoundKeepingEveryPair) {
  constexpr int kMax = 1000;
  NameTable t({.MaxEntries = kMax});
  auto server = [](int i) {
    const uint8_t b[4] = {198, 51, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    return net::IPAddr::FromV4Bytes(b);
  };
  const net::IPAddr client = IP("10.0.0.5");
  for (int i = 0; i < kMax; i++) {
    t.Observe(client, "n" + std::to_string(i) + ".example", {{{server(i), 60}}}, T0);
  }
  ASSERT_EQ(t.Size(), size_t{kMax});
  for (int i = 0; i < kMax; i++) {
    ASSERT_EQ(NameOr(t.Lookup(client, server(i), T0)), "n" + std::to_string(i) + ".example")
        << i;
  }
  // Every pair was looked up in order, so the first is the least recent.
  t.Observe(client, "new.example", {{{server(kMax), 60}}}, T0);
  EXPECT_EQ(t.Size(), size_t{kMax});
  EXPECT_EQ(NameOr(t.Lookup(client, server(0), T0)), "<none>");
  EXPECT_EQ(NameOr(t.Lookup(client, server(kMax), T0)), "new.example");
  EXPECT_EQ(NameOr(t.Lookup(client, server(1), T0)), "n1.example");
}

TEST(NameTable, ExpiresAfterTTLPlusGrace) {
  struct Case {
    uint32_t ttl;
    Time at;
    bool found;
  };
  const Case cases[] = {
      {60, T0 + 60s + 10s - 1ns, true}, {60, T0 + 70s, false},
      {0, T0 + 10s - 1ns, true},        {0, T0 + 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ttl " << c.ttl << " at +" << (c.at - T0).count());
    NameTable t({.MaxEntries = 10, .Grace = 10s});
    t.Observe(IP("10.0.0.5"), "a.test", Ans({{"192.0.2.1", c.ttl}}), T0);
    EXPECT_EQ(t.Lookup(IP("10.0.0.5"), IP("192.0.2.1"), c.at).has_value(), c.found);
    EXPECT_EQ(t.Size(), c.found ? 1u : 0u);  // an expired pair is dropped on sight
  }
}

TEST(NameTable, HitKeepsPairForGraceAndNewAnswerReplacesName) {
  NameTable t({.MaxEntries = 10, .Grace = 10s});
  const auto c = IP("10.0.0.5"), d = IP("192.0.2.1");
  t.Observe(c, "a.test", Ans({{"192.0.2.1", 5}}), T0);
  ASSERT_TRUE(t.Lookup(c, d, T0 + 14s));          // expiry now T0+24s
  EXPECT_TRUE(t.Lookup(c, d, T0 + 23s));          // past T0+15s, kept by the hit
  EXPECT_FALSE(t.Lookup(c, d, T0 + 23s + 10s));   // no hit for a whole grace
  t.Observe(c, "a.test", Ans({{"192.0.2.1", 5}}), T0);
  t.Observe(c, "b.test", Ans({{"192.0.2.1", 5}}), T0 + 1s);
  EXPECT_EQ(NameOr(t.Lookup(c, d, T0 + 2s)), "b.test");
  EXPECT_EQ(t.Stats().Updated, 1u);
}

// A pair's name is kept in its slot when short and in a block of its own
// when long; a pair answered again with names of every size (across the
// boundary, growing and shrinking) must give back exactly the latest, and
// the blocks must be counted in the footprint and given back.
TEST(NameTable, ReplacesNamesOfEveryLength) {
  NameTable t({.MaxEntries = 4, .Grace = 60s});
  const auto c = IP("10.0.0.5"), d = IP("192.0.2.1");
  t.Observe(c, "a", Ans({{"192.0.2.1", 60}}), T0);
  const size_t small = t.FootprintBytes();
  auto name = [](size_t n, char fill) {
    std::string s(n, fill);
    for (size_t i = 0; i < n; i += 7) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  const size_t lengths[] = {1,  3,   4,  7,   8,  15, 16,  17,  31, 32,  33, 47,
                            48, 49,  64, 65,  47, 200, 129, 254, 10, 128, 2,  253};
  char fill = 'x';
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string want = name(n, fill);
    fill = fill == 'x' ? 'y' : 'x';
    t.Observe(c, want, Ans({{"192.0.2.1", 60}}), T0);
    EXPECT_EQ(NameOr(t.Lookup(c, d, T0)), want);
    std::string into = "left over";
    ASSERT_TRUE(t.Lookup(c, d, T0, &into));
    EXPECT_EQ(into, want);
    EXPECT_EQ(t.FootprintBytes() > small, n > NameTable::kInlineName);
  }
  // Dropping the pair gives its block back.
  t.Observe(c, name(100, 'z'), Ans({{"192.0.2.1", 60}}), T0);
  EXPECT_GT(t.FootprintBytes(), small);
  EXPECT_EQ(t.Expire(T0 + 1h), 1u);
  EXPECT_EQ(t.FootprintBytes(), small);
  std::string untouched = "kept";
  EXPECT_FALSE(t.Lookup(c, d, T0 + 1h, &untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST(NameTable, EvictsLeastRecentlyUsedBeyondTheBound) {
  NameTable t({.MaxEntries = 3, .Grace = 60s});
  const auto c = IP("10.0.0.5");
  t.Observe(c, "one", Ans({{"192.0.2.1", 60}}), T0);
  t.Observe(c, "two", Ans({{"192.0.2.2", 60}}), T0);
  t.Observe(c, "three", Ans({{"192.0.2.3", 60}}), T0);
  ASSERT_TRUE(t.Lookup(c, IP("192.0.2.1"), T0));  // "one" becomes the most recent
  t.Observe(c, "four", Ans({{"192.0.2.4", 60}}), T0);
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_FALSE(t.Lookup(c, IP("192.0.2.2"), T0));
  EXPECT_TRUE(t.Lookup(c, IP("192.0.2.1"), T0));
  EXPECT_TRUE(t.Lookup(c, IP("192.0.2.3"), T0));
  EXPECT_TRUE(t.Lookup(c, IP("192.0.2.4"), T0));
  EXPECT_EQ(t.Stats().Evicted, 1u);

  NameTable off({.MaxEntries = 0});
  off.Observe(c, "x", Ans({{"192.0.2.1", 60}}), T0);
  EXPECT_EQ(off.Size(), 0u);
  EXPECT_FALSE(off.Lookup(c, IP("192.0.2.1"), T0));
}

TEST(NameTable, ExpireDropsOnlyExpiredPairs) {
  NameTable t({.MaxEntries = 100, .Grace = 0s});
  for (int i = 0; i < 50; i++) {
    const uint8_t b[4] = {192, 0, 2, static_cast<uint8_t>(i)};
    t.Observe(IP("10.0.0.5"), "n", {{{net::IPAddr::FromV4Bytes(b), static_cast<uint32_t>(i)}}},
              T0);
  }
  EXPECT_EQ(t.Expire(T0 + 20s), 21u);  // TTLs 0..20
  EXPECT_EQ(t.Size(), 29u);
  EXPECT_FALSE(t.Lookup(IP("10.0.0.5"), IP("192.0.2.20"), T0 + 20s));
  EXPECT_TRUE(t.Lookup(IP("10.0.0.5"), IP("192.0.2.21"), T0 + 20s));
}

// Random operations against a plain model (map + recency list): catches
// faults in the open-addressing index (deletion shifts) and in the LRU links,
// which only show after many insertions, evictions and expiries.
void ChurnAgainstAModel(const size_t kMax) {
  SCOPED_TRACE(kMax);
  NameTable t({.MaxEntries = kMax, .Grace = 0s});
  struct Ent {
    std::string name;
    int64_t expires;
  };
  std::map<std::pair<int, int>, Ent> model;
  std::list<std::pair<int, int>> lru;  // front = most recent
  auto touch = [&](std::pair<int, int> k) {
    lru.remove(k);
    lru.push_front(k);
  };
  auto addr = [](int i) {
    const uint8_t b[4] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    return net::IPAddr::FromV4Bytes(b);
  };
  std::mt19937 rng(7);
  int64_t now = T0.count();
  for (int step = 0; step < 20000; step++) {
    now += 100'000'000;  // 0.1 s
    const std::pair<int, int> k{static_cast<int>(rng() % 4), static_cast<int>(rng() % 120)};
    const int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      const uint32_t ttl = rng() % 20;
      // Short names, and long ones that need a block of their own.
      const uint32_t pick = rng() % 5;
      const std::string name =
          pick < 3 ? "n" + std::to_string(pick)
                   : std::string(pick == 3 ? 60 : 130, static_cast<char>('a' + pick));
      t.Observe(addr(k.first), name, {{{addr(k.second), ttl}}}, Time(now));
      if (!model.contains(k) && model.size() == kMax) {
        model.erase(lru.back());
        lru.pop_back();
      }
      model[k] = Ent{name, now + int64_t{ttl} * 1'000'000'000};
      touch(k);
    } else if (op < 9) {
      const auto got = t.Lookup(addr(k.first), addr(k.second), Time(now));
      const auto it = model.find(k);
      std::string want = "<none>";
      if (it != model.end() && it->second.expires <= now) {
        model.erase(it);
        lru.remove(k);
      } else if (it != model.end()) {
        want = it->second.name;
        touch(k);
      }
      ASSERT_EQ(NameOr(got), want) << "step " << step;
    } else {
      t.Expire(Time(now));
      for (auto it = model.begin(); it != model.end();) {
        if (it->second.expires <= now) {
          lru.remove(it->first);
          it = model.erase(it);
        } else {
          ++it;
        }
      }
    }
    ASSERT_EQ(t.Size(), model.size()) << "step " << step;
  }
}

// A bound above the table's first size also makes its index grow (and be
// rebuilt) while pairs come and go.
TEST(NameTable, AgreesWithAModelUnderChurn) {
  ChurnAgainstAModel(64);
  ChurnAgainstAModel(300);
}

// Capture threads write while the flow thread reads; run under TSan in CI.
TEST(NameTable, ConcurrentObserveAndLookup) {
  NameTable t({.MaxEntries = 500, .Grace = 60s});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20000; i++) {
        const uint8_t b[4] = {192, 0, static_cast<uint8_t>(w), static_cast<uint8_t>(i)};
        t.Observe(IP("10.0.0.5"), "w" + std::to_string(w), {{{net::IPAddr::FromV4Bytes(b), 30}}},
                  T0 + std::chrono::milliseconds(i));
      }
    });
  }
  std::thread reader([&] {
    uint64_t named = 0;
    for (int i = 0; !stop.load(); i++) {
      const uint8_t b[4] = {192, 0, static_cast<uint8_t>(i & 1), static_cast<uint8_t>(i)};
      if (auto n = t.Lookup(IP("10.0.0.5"), net::IPAddr::FromV4Bytes(b), T0 + 1s)) {
        EXPECT_EQ((*n)[0], 'w');
        named++;
      }
    }
    (void)named;
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(t.Size(), 500u);
}

TEST(NameTable, ObservesAWalkedResponse) {
  const Bytes msg = Cat({Header(1, kResponse, 1, 2), Q(kWWW, kA), RR(Ptr(12), kCNAME, 300, kCDN),
                         RR(kCDN, kA, 60, {192, 0, 2, 1})});
  dnsparse::Answers a;
  const dnsparse::Message m = Walk(msg, a);
  NameTable t;
  t.Observe(IP("10.0.0.5"), m.Question, a.Keys(), T0);
  EXPECT_EQ(NameOr(t.Lookup(IP("10.0.0.5"), IP("192.0.2.1"), T0)), "www.example.com");
}

}  // namespace
}  // namespace enrich
