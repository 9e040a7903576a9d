#include "enrich/dns_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/coarse_clock.h"
#include "base/hash.h"
#include "enrich/latency_histogram.h"

namespace enrich {

// The pair table's hash, which the class keeps to itself.
struct DNSHealthPeer {
  static size_t PairHash(const DNSHealth& h, const net::IPAddr& client, const net::IPAddr& server) {
    return h.pairs_.hash_function()(DNSHealth::PairKey{client, server});
  }
};

namespace {

using namespace std::chrono_literals;

constexpr Time T0 = Time(5'000'000'000'000);

net::IPAddr IP(std::string_view s) { return *net::IPAddr::Parse(s); }

QueryKey Key(uint16_t id = 0x1234, std::string_view name = "www.example.com") {
  return QueryKey{IP("10.0.0.5"), 40000, IP("10.0.0.53"), 53, id, name, 1, 1, {}};
}

TEST(DNSHealth, MatchesOnlyTheSameQuery) {
  struct Case {
    const char* name;
    void (*change)(QueryKey&);
    bool matches;
  };
  const Case cases[] = {
      {"same key", [](QueryKey&) {}, true},
      {"other ID", [](QueryKey& k) { k.ID++; }, false},
      {"other client port", [](QueryKey& k) { k.ClientPort++; }, false},
      {"other server port", [](QueryKey& k) { k.ServerPort = 5353; }, false},
      {"other client", [](QueryKey& k) { k.Client = IP("10.0.0.6"); }, false},
      {"other server", [](QueryKey& k) { k.Server = IP("10.0.0.54"); }, false},
      {"other name", [](QueryKey& k) { k.Name = "www.example.org"; }, false},
      {"other type", [](QueryKey& k) { k.QType = 28; }, false},
      {"other class", [](QueryKey& k) { k.QClass = 3; }, false},
      // The agent hands over the name's hash it made for the aggregator;
      // a key without one is hashed the same way.
      {"name hash given", [](QueryKey& k) { k.QuestionHash = base::NameHash::Of(k.Name); }, true},
      {"other name's hash given",
       [](QueryKey& k) { k.QuestionHash = base::NameHash::Of("www.example.org"); }, false},
      {"mapped addresses", [](QueryKey& k) {
         k.Client = IP("::ffff:10.0.0.5");
         k.Server = IP("::ffff:10.0.0.53");
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DNSHealth h;
    ASSERT_TRUE(h.OnQuery(Key(), T0));
    QueryKey r = Key();
    std::string name(r.Name);  // the response's own copy of the name
    r.Name = name;
    c.change(r);
    const auto rtt = h.OnResponse(r, 0, T0 + 1234567ns);
    EXPECT_EQ(rtt.has_value(), c.matches);
    if (rtt) {
      EXPECT_EQ(*rtt, 1234u);
    }
    EXPECT_EQ(h.Stats().UnmatchedResponses, c.matches ? 0u : 1u);
    EXPECT_EQ(h.Stats().Pending, c.matches ? 0u : 1u);
  }
}

TEST(DNSHealth, IPv6AndRetransmissionsAndClockSteps) {
  DNSHealth h;
  QueryKey k{IP("2001:db8::5"), 5555, IP("2001:db8::53"), 53, 7, "v6.test", 28, 1, {}};
  ASSERT_TRUE(h.OnQuery(k, T0));
  EXPECT_FALSE(h.OnQuery(k, T0 + 1s));  // retransmission
  EXPECT_EQ(h.OnResponse(k, 0, T0 + 1s + 500us), 1000500u);  // from the first send
  EXPECT_EQ(h.OnResponse(k, 0, T0 + 2s), std::nullopt);     // answered already
  ASSERT_TRUE(h.OnQuery(k, T0 + 10s));
  EXPECT_EQ(h.OnResponse(k, 0, T0 + 9s), 0u);  // response stamped before the query
  const DNSHealthStats s = h.Stats();
  EXPECT_EQ(s.Queries, 2u);
  EXPECT_EQ(s.Duplicates, 1u);
  EXPECT_EQ(s.Answered, 2u);
  EXPECT_EQ(s.UnmatchedResponses, 1u);
}

TEST(DNSHealth, CountsUnansweredExactlyAtTheTimeout) {
  DNSHealth h({.Timeout = 5s});
  // Queries 1 s apart; the one at +3 s is answered.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(h.OnQuery(Key(static_cast<uint16_t>(i)), T0 + i * 1s));
  ASSERT_TRUE(h.OnResponse(Key(3), 0, T0 + 3s + 2ms));
  struct Step {
    Time now;
    size_t expired;
  };
  const Step steps[] = {
      {T0 + 5s, 0},         // exactly the timeout: not yet
      {T0 + 5s + 1ns, 1},   // query 0
      {T0 + 7s + 1ns, 2},   // queries 1 and 2
      {T0 + 9s, 0},         // query 4's timeout not passed
      {T0 + 60s, 2},        // 4 and 5; 3 was answered
      {T0 + 61s, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE((s.now - T0).count());
    EXPECT_EQ(h.Expire(s.now), s.expired);
  }
  EXPECT_EQ(h.OnResponse(Key(0), 0, T0 + 61s), std::nullopt);  // too late: not matched
  const DNSHealthStats st = h.Stats();
  EXPECT_EQ(st.Unanswered, 5u);
  EXPECT_EQ(st.Answered, 1u);
  EXPECT_EQ(st.Pending, 0u);
}

TEST(DNSHealth, TablesAreBoundedAndRefusalsCounted) {
  DNSHealth h({.Timeout = 5s, .MaxPending = 3, .MaxPairs = 2});
  for (uint16_t id = 0; id < 3; id++) ASSERT_TRUE(h.OnQuery(Key(id), T0));
  EXPECT_FALSE(h.OnQuery(Key(3), T0));  // pending table full
  ASSERT_TRUE(h.OnResponse(Key(0), 0, T0 + 1ms));
  EXPECT_TRUE(h.OnQuery(Key(3), T0));  // room again

  DNSHealth p({.Timeout = 5s, .MaxPending = 100, .MaxPairs = 2});
  QueryKey k = Key();
  ASSERT_TRUE(p.OnQuery(k, T0));
  k.Server = IP("10.0.0.54");
  ASSERT_TRUE(p.OnQuery(k, T0));
  k.Server = IP("10.0.0.55");
  EXPECT_FALSE(p.OnQuery(k, T0));  // a third pair
  k.Server = IP("10.0.0.54");
  k.ID = 99;
  EXPECT_TRUE(p.OnQuery(k, T0));  // a known pair still counts
  const DNSHealthStats s = h.Stats(), sp = p.Stats();
  EXPECT_EQ(s.PendingRefused, 1u);
  EXPECT_EQ(s.Queries, 4u);
  EXPECT_EQ(sp.PairsRefused, 1u);
  EXPECT_EQ(sp.Pairs, 2u);
}

// The pending table against a plain map of full keys, through a long run of
// queries, responses and expiries over a small table and a small key space,
// so that probe sequences collide, wrap and lose members in every order: a
// slot lost or found twice by the index shows as a round trip, a refusal or a
// count that the map disagrees with.
// A bound below the table's first size, and one it grows its index to reach
// (twice, with queries pending each time).
class PendingTable : public testing::TestWithParam<size_t> {};

TEST_P(PendingTable, AgreesWithAPlainMap) {
  const size_t kMax = GetParam();
  DNSHealth h({.Timeout = 3s, .MaxPending = kMax, .MaxPairs = 8});
  struct Want {
    std::map<std::tuple<int, uint16_t, std::string>, Time> pending;
    uint64_t answered = 0, unanswered = 0, refused = 0, duplicates = 0, unmatched = 0;
  } want;
  const std::string names[] = {"a.test", "b.test", "www.example.com", "www.example.org"};
  std::mt19937 rng(7);
  Time now = T0;
  for (int step = 0; step < 20000; step++) {
    now += std::chrono::milliseconds(rng() % 20);
    const int client = static_cast<int>(rng() % 4);
    const auto id = static_cast<uint16_t>(rng() % 24);
    const std::string& name = names[rng() % 4];
    QueryKey k = Key(id, name);
    k.Client = net::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(client + 1));
    const auto key = std::make_tuple(client, id, name);
    SCOPED_TRACE(step);
    switch (rng() % 8) {
      case 0: {  // the once-a-second tick, at any moment here
        size_t n = 0;
        for (auto it = want.pending.begin(); it != want.pending.end();) {
          if (it->second < now - 3s) {
            it = want.pending.erase(it);
            n++;
          } else {
            ++it;
          }
        }
        want.unanswered += n;
        ASSERT_EQ(h.Expire(now), n);
        break;
      }
      case 1:
      case 2:
      case 3: {
        const auto it = want.pending.find(key);
        const std::optional<uint64_t> got = h.OnResponse(k, 0, now);
        if (it == want.pending.end()) {
          want.unmatched++;
          ASSERT_EQ(got, std::nullopt);
        } else {
          want.answered++;
          ASSERT_EQ(got, static_cast<uint64_t>((now - it->second).count() / 1000));
          want.pending.erase(it);
        }
        break;
      }
      default: {
        const bool known = want.pending.count(key) != 0;
        const bool full = want.pending.size() >= kMax;
        ASSERT_EQ(h.OnQuery(k, now), !known && !full);
        if (known) {
          want.duplicates++;
        } else if (full) {
          want.refused++;
        } else {
          want.pending[key] = now;
        }
      }
    }
  }
  const DNSHealthStats st = h.Stats();
  EXPECT_EQ(st.Pending, want.pending.size());
  EXPECT_EQ(st.Answered, want.answered);
  EXPECT_EQ(st.Unanswered, want.unanswered);
  EXPECT_EQ(st.PendingRefused, want.refused);
  EXPECT_EQ(st.Duplicates, want.duplicates);
  EXPECT_EQ(st.UnmatchedResponses, want.unmatched);
  EXPECT_GT(want.refused, 0u);  // the run did fill the table
}
INSTANTIATE_TEST_SUITE_P(DNSHealth, PendingTable, testing::Values(48, 130));

TEST(DNSHealth, DrainSummarisesEachPairPerWindow) {
  DNSHealth h({.Timeout = 5s});
  const uint8_t rcodes[] = {0, 0, 0, 3, 2, 5, 1, 0};
  for (uint16_t i = 0; i < 8; i++) {
    ASSERT_TRUE(h.OnQuery(Key(i), T0));
    ASSERT_TRUE(h.OnResponse(Key(i), rcodes[i], T0 + (i + 1) * 1ms));
  }
  ASSERT_TRUE(h.OnQuery(Key(100), T0));  // will go unanswered
  QueryKey other = Key(1);
  other.Server = IP("10.0.0.54");
  ASSERT_TRUE(h.OnQuery(other, T0));
  ASSERT_TRUE(h.OnResponse(other, 0, T0 + 40ms));

  std::vector<ResolverSummary> w1 = h.Drain();
  ASSERT_EQ(w1.size(), 2u);
  const ResolverSummary& a = w1[0];
  EXPECT_EQ(a.Client.String(), "10.0.0.5");
  EXPECT_EQ(a.Resolver.String(), "10.0.0.53");
  EXPECT_EQ(a.Queries, 9u);
  EXPECT_EQ(a.Answered, 8u);
  EXPECT_EQ(a.Unanswered, 0u);
  EXPECT_EQ(a.Rcodes, (std::array<uint64_t, kRcodeBuckets>{4, 1, 1, 1, 1}));
  EXPECT_EQ(a.RttMinUs, 1000u);
  EXPECT_EQ(a.RttMaxUs, 8000u);
  EXPECT_NEAR(static_cast<double>(a.RttP50Us), 4000, 4000 / 64.0);  // rank 4 of 8
  EXPECT_NEAR(static_cast<double>(a.RttP95Us), 8000, 8000 / 64.0);
  EXPECT_EQ(w1[1].Resolver.String(), "10.0.0.54");
  EXPECT_EQ(w1[1].RttP50Us, 40000u);  // one value: min = max clamp it exactly

  // Next window: only the expiry of the query still pending, on the pair kept
  // for it; the other pair was forgotten.
  EXPECT_EQ(h.Expire(T0 + 10s), 1u);
  std::vector<ResolverSummary> w2 = h.Drain();
  ASSERT_EQ(w2.size(), 1u);
  EXPECT_EQ(w2[0].Queries, 0u);
  EXPECT_EQ(w2[0].Unanswered, 1u);
  EXPECT_EQ(w2[0].Answered, 0u);
  EXPECT_EQ(w2[0].RttMaxUs, 0u);
  EXPECT_TRUE(h.Drain().empty());
  EXPECT_EQ(h.Stats().Pairs, 0u);

  // A forgotten pair (the last one queried before it was forgotten) comes
  // back with the next query and is summed again.
  ASSERT_TRUE(h.OnQuery(other, T0 + 20s));
  std::vector<ResolverSummary> w3 = h.Drain();
  ASSERT_EQ(w3.size(), 1u);
  EXPECT_EQ(w3[0].Resolver.String(), "10.0.0.54");
  EXPECT_EQ(w3[0].Queries, 1u);
  EXPECT_EQ(h.Stats().Pairs, 1u);
}

TEST(LatencyHistogram, BucketsTileTheRange) {
  for (size_t b = 0; b + 1 < LatencyHistogram::kBuckets; b++) {
    ASSERT_EQ(LatencyHistogram::BucketOf(LatencyHistogram::BucketLow(b)), b);
    ASSERT_EQ(LatencyHistogram::BucketLow(b) + LatencyHistogram::BucketWidth(b),
              LatencyHistogram::BucketLow(b + 1));
  }
  EXPECT_EQ(LatencyHistogram::BucketOf(LatencyHistogram::kMaxValue), LatencyHistogram::kBuckets - 1);
  EXPECT_EQ(LatencyHistogram::BucketOf(UINT64_MAX), LatencyHistogram::kBuckets - 1);
}

// Quantiles against the exact nearest-rank values of the same samples.
TEST(LatencyHistogram, QuantilesWithinTheDocumentedError) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
  };
  std::mt19937_64 rng(11);
  std::vector<uint64_t> lognormal, uniform, small, bimodal;
  std::lognormal_distribution<double> ln(std::log(20000.0), 1.0);
  for (int i = 0; i < 5000; i++) lognormal.push_back(static_cast<uint64_t>(ln(rng)));
  for (int i = 0; i < 777; i++) uniform.push_back(100 + rng() % 5'000'000);
  for (int i = 0; i < 300; i++) small.push_back(rng() % 40);
  for (int i = 0; i < 1000; i++) bimodal.push_back(i % 10 == 0 ? 900'000 + rng() % 1000 : 300 + rng() % 50);
  const Case cases[] = {{"lognormal around 20 ms", lognormal},
                        {"uniform to 5 s", uniform},
                        {"below 40 us", small},
                        {"bimodal", bimodal},
                        {"past the top", {1, 50'000'000, 90'000'000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyHistogram h;
    for (uint64_t v : c.values) h.Record(v);
    std::vector<uint64_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(h.Count(), sorted.size());
    EXPECT_EQ(h.Min(), sorted.front());
    EXPECT_EQ(h.Max(), sorted.back());
    for (double q : {0.0, 0.5, 0.9, 0.95, 0.99, 1.0}) {
      SCOPED_TRACE(q);
      const size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q * sorted.size())));
      const uint64_t exact = sorted[rank - 1];
      const uint64_t got = h.Quantile(q);
      if (exact > LatencyHistogram::kMaxValue) {
        EXPECT_GE(got, LatencyHistogram::kMaxValue / 2);  // lumped in the top bucket
      } else if (exact < LatencyHistogram::kSub) {
        EXPECT_EQ(got, exact);
      } else {
        EXPECT_LE(std::abs(static_cast<double>(got) - static_cast<double>(exact)),
                  static_cast<double>(exact) / 64.0);
      }
    }
  }
  LatencyHistogram empty;
  EXPECT_EQ(empty.Quantile(0.5), 0u);
  EXPECT_EQ(empty.Min(), 0u);
}

TEST(RcodeBuckets, NamedCodesAndTheRest) {
  EXPECT_EQ(BucketOfRcode(0), RcodeBucket::kNoError);
  EXPECT_EQ(BucketOfRcode(2), RcodeBucket::kServFail);
  EXPECT_EQ(BucketOfRcode(3), RcodeBucket::kNXDomain);
  EXPECT_EQ(BucketOfRcode(5), RcodeBucket::kRefused);
  for (uint8_t r : {1, 4, 6, 9, 15}) EXPECT_EQ(BucketOfRcode(r), RcodeBucket::kOther);
}

}  // namespace
}  // namespace enrich

namespace enrich {
namespace {

// Capture threads matching while the main task expires and drains: every
// query ends up answered or unanswered exactly once over all windows. One
// thread takes the prefetching form, which reads the index's place without
// the lock while the other thread's queries grow it.
TEST(DNSHealth, ConcurrentCaptureAndDrain) {
  DNSHealth h({.Timeout = 1ms, .MaxPending = 100000, .MaxPairs = 16});
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  std::vector<std::thread> capture;
  for (int w = 0; w < 2; w++) {
    capture.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; i++) {
        QueryKey k = Key(static_cast<uint16_t>(i));
        k.ClientPort = static_cast<uint16_t>(1000 + w);
        k.Server = IP(i % 3 == 0 ? "10.0.0.54" : "10.0.0.53");
        const Time t = base::CoarseNow();
        if (w == 0) {
          ASSERT_TRUE(h.OnQuery(k, t));
          if (i % 5 != 0) (void)h.OnResponse(k, static_cast<uint8_t>(i % 4), t + 100us);
        } else {
          // The two-step form, prefetching while the other thread grows the
          // index under it.
          ASSERT_TRUE(h.OnQuery(k, h.Prefetch(k), t));
          if (i % 5 != 0) {
            (void)h.OnResponse(k, h.Prefetch(k), static_cast<uint8_t>(i % 4), t + 100us);
          }
        }
      }
    });
  }
  uint64_t queries = 0, answered = 0, unanswered = 0;
  auto drain = [&] {
    for (const ResolverSummary& s : h.Drain()) {
      queries += s.Queries;
      answered += s.Answered;
      unanswered += s.Unanswered;
    }
  };
  std::thread main([&] {
    while (!done.load()) {
      (void)h.Expire(base::CoarseNow());
      drain();
    }
  });
  for (auto& c : capture) c.join();
  done = true;
  main.join();
  (void)h.Expire(base::CoarseNow() + 1s);
  drain();
  EXPECT_EQ(queries, 2u * kPerThread);
  EXPECT_EQ(answered + unanswered, queries);
  EXPECT_EQ(h.Stats().Pending, 0u);
  EXPECT_EQ(h.Stats().Pairs, 0u);
}

// The pairs come from captured addresses, which senders choose: with one
// fixed seed for every table and run, a flood of pairs that share a bucket
// could be worked out in advance. Two tables must not agree on the hashes.
TEST(DNSHealth, PairTableHashIsSeededPerTable) {
  const auto a = std::make_unique<DNSHealth>();
  const auto b = std::make_unique<DNSHealth>();
  int same = 0;
  for (int i = 0; i < 16; i++) {
    const net::IPAddr client = net::IPAddr::V4(10, 0, 0, static_cast<uint8_t>(i));
    const net::IPAddr server = IP("10.0.0.53");
    if (DNSHealthPeer::PairHash(*a, client, server) == DNSHealthPeer::PairHash(*b, client, server)) {
      same++;
    }
  }
  EXPECT_EQ(same, 0);
}

}  // namespace
}  // namespace enrich
