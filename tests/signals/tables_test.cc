#include "signals/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "signals/names.h"

namespace signals {
namespace {

using Clock = std::chrono::system_clock;

// A fixed seed: the distinct-name counts below are estimates built on the
// names' hashes, and with the process's random seed an estimate lands
// outside its bound in about one run of a hundred.
const RegisteredDomains& List() {
  static std::unique_ptr<RegisteredDomains> rd = [] {
    auto r = RegisteredDomains::Load(std::string(kPublicSuffixList), 0x9e3779b97f4a7c15);
    if (!r) ADD_FAILURE() << r.error().text();
    return r ? std::move(*r) : nullptr;
  }();
  return *rd;
}

TEST(SignalsNames, RegisteredDomainsFromTheSystemList) {
  struct Case {
    const char* name;
    const char* want;
  } const kCases[] = {
      {"a.b.example.co.uk", "example.co.uk"},
      {"www.example.com", "example.com"},
      {"example.com", "example.com"},
      {"x.y.z.github.io", "z.github.io"},     // a private suffix of the list
      {"foo.bar.unknowntld", "bar.unknowntld"},  // default rule: one label
      {"co.uk", "co.uk"},                      // a suffix itself
      {"localhost", "localhost"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(List().Of(c.name), c.want);
  }
  auto missing = RegisteredDomains::Load("/nonexistent/public_suffix_list.dat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "dns_signals: public suffix list /nonexistent/public_suffix_list.dat: No such file or "
            "directory");
}

// Lower case, the dots and whether the name is plain, for names that end
// inside and on the eight-byte steps the bytes are read in.
TEST(SignalsNames, LowerNameReadsEveryByte) {
  struct Case {
    std::string name;
    std::string lower;
    std::vector<int> dots;
    bool plain;
  } const kCases[] = {
      {"WWW.Example.COM", "www.example.com", {3, 11}, true},
      {"AZ@[`{.z", "az@[`{.z", {6}, true},  // only A to Z change
      {"abcdefgh.ABCDEFGH.ijklmnop.QR", "abcdefgh.abcdefgh.ijklmnop.qr", {8, 17, 26}, true},
      {"a.b.c.d.e.f.g.h.i", "a.b.c.d.e.f.g.h.i", {1, 3, 5, 7, 9, 11, 13, 15}, true},
      {"........", "........", {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"abcdefg..example.com", "abcdefg..example.com", {7, 8, 16}, false},
      {".example.com", ".example.com", {0, 8}, false},
      {"example.com.", "example.com.", {7, 11}, false},
      {"exam ple.com", "exam ple.com", {8}, false},
      {"a\\127.Example.com", "a\\127.example.com", {5, 13}, true},  // a byte as text
      {std::string("abcdefg\x7f.com", 12), std::string("abcdefg\x7f.com", 12), {8}, false},
      {"caf\xc3\xa9.example.fr", "caf\xc3\xa9.example.fr", {5, 13}, false},
      {"CAF\xc3\x89XYZ.EXAMPLE.FR", "caf\xc3\x89xyz.example.fr", {8, 16}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LowerName n;
    ASSERT_TRUE(n.Set(c.name));
    EXPECT_EQ(n.text(), c.lower);
    EXPECT_EQ(std::vector<int>(n.dots, n.dots + n.ndots), c.dots);
    EXPECT_EQ(n.plain, c.plain);
  }
  LowerName n;
  EXPECT_FALSE(n.Set(""));
  EXPECT_FALSE(n.Set(std::string(256, 'a')));
  EXPECT_TRUE(n.Set(std::string(255, 'A')));
  EXPECT_EQ(n.text(), std::string(255, 'a'));
}

// The cached lookup answers as the list does for names at and under every
// rule of the system's list (wildcards, exceptions, private suffixes with
// rules below them such as "s3.amazonaws.com"), asked in three orders so
// that each answer comes once from the list and again from the caches, with
// a shorter name's registered domain cached before a longer one's and the
// other way round.
TEST(SignalsNames, CachedLookupAnswersAsTheList) {
  std::ifstream in(kPublicSuffixList);
  ASSERT_TRUE(in);
  std::vector<std::string> names = {
      "1.2.3.4",         "9.1.2.3.4",      "4.3.2.1.in-addr.arpa", "a..example.com",
      "-.example.com",   "_dmarc.Example.COM", "x.y.z.github.io",     "caf\195\169.example.fr",
      "a.xn--p1ai",      "b.a.xn--p1ai",   "a.b.c.d.e.f.g.h.example.com",
      std::string(60, 'q') + ".example.com", "x." + std::string(50, 'r') + ".com",
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("//") || line.find_first_of(" \t") != std::string::npos) {
      continue;
    }
    std::string rule = line[0] == '!' ? line.substr(1) : line;
    if (rule.starts_with("*.")) rule = "w" + rule.substr(1);
    // From the shortest tail of the rule ("amazonaws.com" of
    // "s3.amazonaws.com", a registered domain with a rule below it) to the
    // rule itself, each alone and under more labels.
    for (size_t p = rule.size();;) {
      p = p == 0 ? std::string::npos : rule.rfind('.', p - 1);
      const std::string tail = p == std::string::npos ? rule : rule.substr(p + 1);
      for (const char* more : {"", "a.", "b.a.", "D.c.B.a."}) names.push_back(more + tail);
      if (p == std::string::npos) break;
    }
  }
  ASSERT_GT(names.size(), 50000u);
  const auto check = [&](const std::vector<std::string>& order) {
    for (const std::string& name : order) {
      LowerName n;
      ASSERT_TRUE(n.Set(name));
      const std::string lower(n.text());
      const auto found = List().OfLower(n, base::HashBytes(lower, List().seed()));
      ASSERT_EQ(found.domain, List().Of(lower)) << name;
      ASSERT_EQ(found.hash, base::HashBytes(found.domain, List().seed())) << name;
    }
  };
  check(names);
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  check(reversed);
  std::shuffle(names.begin(), names.end(), std::mt19937_64(7));
  check(names);
}

TEST(SignalsNames, SubdomainFigures) {
  struct Case {
    const char* name;
    const char* domain;
    const char* text;
    uint32_t longest;
    uint32_t entropyMilli;
  } const kCases[] = {
      {"www.example.com", "example.com", "www", 3, 0},
      {"ab.example.com", "example.com", "ab", 2, 1000},
      {"abcd.ef.example.com", "example.com", "abcd.ef", 4, 2585},  // log2(6) bits, dot left out
      {"example.com", "example.com", "", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Subdomain s = SubdomainOf(c.name, c.domain);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.longestLabel, c.longest);
    EXPECT_EQ(s.entropyMilli, c.entropyMilli);
  }
}

std::string base32(std::mt19937_64& rng, size_t n) {
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s;
  for (size_t i = 0; i < n; i++) s += kAlpha[rng() % 32];
  return s;
}

// A tunnel, a burst of NXDOMAIN from a second client and ordinary browsing
// from a third in one window: only the first two are flagged, and each
// carries the right client, domain and owner.
TEST(SignalsTables, TunnelAndGeneratorFlaggedOrdinaryTrafficNot) {
  Thresholds t;
  Tables tab(List(), t);
  std::mt19937_64 rng(42);
  const auto now = Clock::now();
  const net::IPAddr tunnelClient = *net::IPAddr::Parse("198.51.100.1");
  const net::IPAddr dgaClient = *net::IPAddr::Parse("198.51.100.2");
  const net::IPAddr browser = *net::IPAddr::Parse("198.51.100.3");
  const Owner unit{"exfil.service", 1000, true};

  for (int i = 0; i < 300; i++) {
    const std::string name = base32(rng, 40 + rng() % 21) + ".t.Tunnel.Example.COM";
    tab.Observe({tunnelClient, name, static_cast<uint16_t>(i % 2 ? 16 : 1), false, 0, &unit, now});
  }
  for (int i = 0; i < 120; i++) {
    const std::string name = base32(rng, 12) + ".com";
    tab.Observe({dgaClient, name, 1, false, 0, nullptr, now});
    tab.Observe({dgaClient, name, 1, true, 3, nullptr, now});
  }
  const char* kLabels[] = {"www", "mail", "api", "cdn", "static", "login", "shop", "blog",
                           "news", "img", "m", "docs", "status", "app", "auth"};
  for (int d = 0; d < 20; d++) {
    for (const char* l : kLabels) {
      const std::string name = std::string(l) + ".site" + std::to_string(d) + ".example";
      tab.Observe({browser, name, 1, false, 0, nullptr, now});
      tab.Observe({browser, name, 28, false, 0, nullptr, now});
    }
  }
  tab.Observe({browser, "nothere.site0.example", 1, true, 3, nullptr, now});

  const Drained out = tab.Drain();
  ASSERT_FALSE(out.domains.empty());
  const DomainRow& top = out.domains[0];
  EXPECT_TRUE(top.tunnelSuspect);
  EXPECT_EQ(top.domain, "example.com");
  EXPECT_EQ(top.client, tunnelClient);
  EXPECT_EQ(top.owner, unit);
  EXPECT_EQ(top.queries, 300u);
  EXPECT_NEAR(static_cast<double>(top.distinctNames), 300, 9);
  EXPECT_EQ(top.unusualTypes, 150u);
  EXPECT_GE(top.longestLabel, 40u);
  EXPECT_GT(top.entropyMilli, 4000u);
  EXPECT_GT(top.subdomainBytes, 300u * 40);
  for (size_t i = 1; i < out.domains.size(); i++) {
    EXPECT_FALSE(out.domains[i].tunnelSuspect) << out.domains[i].domain;
  }
  EXPECT_EQ(out.domains.size(), 1 + t.topRows);

  ASSERT_EQ(out.clients.size(), 2u);  // only clients that met NXDOMAIN
  EXPECT_TRUE(out.clients[0].dgaSuspect);
  EXPECT_EQ(out.clients[0].client, dgaClient);
  EXPECT_EQ(out.clients[0].nxdomain, 120u);
  EXPECT_NEAR(static_cast<double>(out.clients[0].nxdomainDomains), 120, 4);
  EXPECT_EQ(out.clients[0].queries, 120u);
  EXPECT_FALSE(out.clients[1].dgaSuspect);
  EXPECT_EQ(out.clients[1].client, browser);

  // The window is over: a new one starts empty.
  EXPECT_TRUE(tab.Drain().domains.empty());
}

TEST(SignalsTables, KeysBeyondTheBoundAreCountedNotStored) {
  Thresholds t;
  t.maxKeys = 50;
  Tables tab(List(), t);
  const net::IPAddr c = *net::IPAddr::Parse("192.0.2.9");
  for (int i = 0; i < 500; i++) {
    tab.Observe({c, "x.flood" + std::to_string(i) + ".com", 1, false, 0, nullptr, Clock::now()});
  }
  const Stats s = tab.stats();
  EXPECT_EQ(s.rows, 50u + 1u);  // 50 domains, 1 client
  EXPECT_EQ(s.overflow, 450u);
}

// Read threads observe while the main thread ends windows: every query is
// counted in exactly one window, whichever thread's caches answered it.
TEST(SignalsTables, ThreadsObserveWhileWindowsEnd) {
  Thresholds t;
  Tables tab(List(), t);
  constexpr int kThreads = 4;
  constexpr int kQueries = 20000;
  const net::IPAddr shared = *net::IPAddr::Parse("192.0.2.1");
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++) {
    threads.emplace_back([&, n] {
      const net::IPAddr own = *net::IPAddr::Parse("192.0.2." + std::to_string(10 + n));
      for (int i = 0; i < kQueries; i++) {
        const std::string name =
            "h" + std::to_string(i % 500) + ".site" + std::to_string(i % 3) + ".example.co.uk";
        tab.Observe({i % 2 ? own : shared, name, 1, false, 0, nullptr, Clock::now()});
        if (i % 10 == 0) tab.Observe({shared, name, 1, true, 3, nullptr, Clock::now()});
      }
      running--;
    });
  }
  uint64_t queries = 0, nxdomain = 0;
  const auto drain = [&] {
    const Drained d = tab.Drain();
    for (const DomainRow& r : d.domains) queries += r.queries;
    for (const ClientRow& r : d.clients) nxdomain += r.nxdomain;
    (void)tab.stats();
  };
  while (running > 0) drain();
  for (auto& th : threads) th.join();
  drain();
  EXPECT_EQ(queries, uint64_t{kThreads} * kQueries);
  EXPECT_EQ(nxdomain, uint64_t{kThreads} * kQueries / 10);
}

}  // namespace
}  // namespace signals
