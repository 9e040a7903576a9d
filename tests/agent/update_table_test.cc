// The table behind connection updates: every interim record plus the close's
// remainder must add up to the kernel's totals, whatever order the dump and
// the event threads take, and the table must stay within its bound.
#include "agent/update_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

const Time kT0 = Time(seconds(1'800'000'000));

flows::Flow Conn(uint32_t id, uint16_t sport, uint64_t in = 0, uint64_t out = 0,
                 flows::FlowKind kind = flows::FlowUpdate, Time t = kT0) {
  flows::Flow f;
  f.Kind = kind;
  f.HasID = true;
  f.ID = id;
  f.Proto = 6;
  f.SrcIP = *net::IPAddr::Parse("198.51.100.1");
  f.SrcPort = sport;
  f.DstIP = *net::IPAddr::Parse("198.51.100.2");
  f.DstPort = 443;
  f.InputBytes = in;
  f.OutputBytes = out;
  f.Time = t;
  return f;
}

// One dump listing `flows` at `now`; the interim records it gave.
std::vector<std::optional<UpdateTable::Interim>> Dump(UpdateTable& t,
                                                      const std::vector<flows::Flow>& flows,
                                                      Time now, bool complete = true) {
  std::vector<std::optional<UpdateTable::Interim>> out;
  t.beginDump();
  for (const flows::Flow& f : flows) out.push_back(t.onDumped(f, now));
  t.endDump(complete, flows.size());
  return out;
}

TEST(UpdateTable, InterimThenRemainderAddUpToTheTotals) {
  UpdateTable t(10);
  t.onNew(Conn(1, 1000, 0, 0, flows::FlowNew), attrib::Owner{"db.service", 70, 5});

  auto d1 = Dump(t, {Conn(1, 1000, 300, 100)}, kT0 + seconds(10));
  ASSERT_TRUE(d1[0]);
  EXPECT_EQ(d1[0]->input, 300u);
  EXPECT_EQ(d1[0]->output, 100u);
  EXPECT_EQ(d1[0]->age, milliseconds(10'000));
  ASSERT_TRUE(d1[0]->owner);
  EXPECT_EQ(d1[0]->owner->unit, "db.service");

  // Idle between two dumps: nothing to report.
  auto d2 = Dump(t, {Conn(1, 1000, 300, 100)}, kT0 + seconds(20));
  EXPECT_FALSE(d2[0]);
  auto d3 = Dump(t, {Conn(1, 1000, 1300, 150)}, kT0 + seconds(30));
  ASSERT_TRUE(d3[0]);
  EXPECT_EQ(d3[0]->input, 1000u);
  EXPECT_EQ(d3[0]->output, 50u);

  std::optional<UpdateTable::Reported> r = t.onDestroy(Conn(1, 1000, 1400, 151, flows::FlowClosed));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input, 1300u);
  EXPECT_EQ(r->output, 150u);
  EXPECT_EQ(t.counts().size, 0u);
  EXPECT_EQ(t.counts().interim, 2u);
  EXPECT_EQ(t.counts().dumps, 3u);
  EXPECT_EQ(t.counts().entries, 3u);
}

TEST(UpdateTable, CasesOfOneConnection) {
  // Each case: what happens before the destroy, and what the destroy finds.
  struct Case {
    const char* name;
    void (*steps)(UpdateTable&);
    std::optional<uint64_t> reportedIn;  // nullopt: the close stays as without updates
  };
  const Case kCases[] = {
      {"closed before any dump",
       [](UpdateTable& t) { t.onNew(Conn(1, 1000, 0, 0, flows::FlowNew), {}); }, std::nullopt},
      {"predates the agent: the first dump is a baseline, the next reports growth",
       [](UpdateTable& t) {
         (void)Dump(t, {Conn(1, 1000, 5000, 10)}, kT0);
         (void)Dump(t, {Conn(1, 1000, 5200, 10)}, kT0 + seconds(10));
       },
       5200},
      {"predates the agent, only a baseline: close as without updates",
       [](UpdateTable& t) { (void)Dump(t, {Conn(1, 1000, 5000, 10)}, kT0); }, std::nullopt},
      {"listed by a dump before its creation was handled: counted from zero",
       [](UpdateTable& t) {
         (void)Dump(t, {Conn(1, 1000, 40, 0)}, kT0);
         t.onNew(Conn(1, 1000, 0, 0, flows::FlowNew), {});
         auto d = Dump(t, {Conn(1, 1000, 90, 0)}, kT0 + seconds(10));
         if (!d[0] || d[0]->input != 90) ADD_FAILURE() << "the bytes before the NEW were lost";
       },
       90},
      {"the identifier now names another tuple: the old entry is not this one",
       [](UpdateTable& t) {
         t.onNew(Conn(1, 2000, 0, 0, flows::FlowNew), {});
         (void)Dump(t, {Conn(1, 2000, 700, 0)}, kT0);
       },
       std::nullopt},
      {"totals went backwards (reuse whose creation was missed): a new baseline",
       [](UpdateTable& t) {
         t.onNew(Conn(1, 1000, 0, 0, flows::FlowNew), {});
         (void)Dump(t, {Conn(1, 1000, 700, 0)}, kT0);
         auto d = Dump(t, {Conn(1, 1000, 10, 0)}, kT0 + seconds(10));
         if (d[0]) ADD_FAILURE() << "a shrinking total was reported";
       },
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UpdateTable t(10);
    c.steps(t);
    std::optional<UpdateTable::Reported> r = t.onDestroy(Conn(1, 1000, 0, 0, flows::FlowClosed));
    ASSERT_EQ(r.has_value(), c.reportedIn.has_value());
    if (r) {
      EXPECT_EQ(r->input, *c.reportedIn);
    }
  }
}

TEST(UpdateTable, LostClosesExpireAfterTwoCompleteDumps) {
  UpdateTable t(10);
  t.onNew(Conn(1, 1000, 0, 0, flows::FlowNew), {});
  t.onNew(Conn(2, 1001, 0, 0, flows::FlowNew), {});
  (void)Dump(t, {Conn(1, 1000, 1, 1), Conn(2, 1001, 1, 1)}, kT0);
  // Connection 2's close was lost. An incomplete dump proves nothing.
  (void)Dump(t, {Conn(1, 1000, 2, 2)}, kT0 + seconds(10));
  (void)Dump(t, {Conn(1, 1000, 3, 3)}, kT0 + seconds(20), /*complete=*/false);
  EXPECT_EQ(t.counts().size, 2u);
  EXPECT_EQ(t.counts().expired, 0u);
  (void)Dump(t, {Conn(1, 1000, 3, 3)}, kT0 + seconds(30));
  EXPECT_EQ(t.counts().size, 1u);
  EXPECT_EQ(t.counts().expired, 1u);
  EXPECT_EQ(t.counts().dumps, 3u);
  // A connection created while a dump runs, and not listed by it, is not
  // counted as missed by that dump.
  t.beginDump();
  t.onNew(Conn(3, 1002, 0, 0, flows::FlowNew), {});
  t.endDump(true, 0);
  (void)Dump(t, {Conn(1, 1000, 3, 3)}, kT0 + seconds(40));
  EXPECT_EQ(t.counts().size, 2u);
}

TEST(UpdateTable, TheBoundRefusesAndCounts) {
  UpdateTable t(2);
  t.onNew(Conn(1, 1000, 0, 0, flows::FlowNew), {});
  t.onNew(Conn(2, 1001, 0, 0, flows::FlowNew), {});
  t.onNew(Conn(3, 1002, 0, 0, flows::FlowNew), {});
  auto d = Dump(t, {Conn(3, 1002, 50, 0), Conn(4, 1003, 9, 9)}, kT0);
  EXPECT_FALSE(d[0]);
  EXPECT_FALSE(d[1]);
  EXPECT_EQ(t.counts().size, 2u);
  EXPECT_EQ(t.counts().refused, 3u);
  // A refused connection closes as it would without updates.
  EXPECT_FALSE(t.onDestroy(Conn(3, 1002, 80, 0, flows::FlowClosed)));
  // Room again once one leaves.
  (void)t.onDestroy(Conn(1, 1000, 0, 0, flows::FlowClosed));
  t.onNew(Conn(5, 1004, 0, 0, flows::FlowNew), {});
  EXPECT_EQ(t.counts().size, 2u);
}

// Many connections growing at random, dumps at random points, some of them
// listed before their creation is handled: for each connection that began
// after the table did, interim records plus the close's remainder equal its
// totals exactly.
TEST(UpdateTable, SumsAreExactUnderRandomInterleavings) {
  std::mt19937_64 rng(42);
  UpdateTable t(1000);
  struct Live {
    uint32_t id;
    uint16_t port;
    uint64_t in = 0, out = 0;        // the kernel's totals
    uint64_t sumIn = 0, sumOut = 0;  // what was reported
    bool created = false;            // its NEW was handled
  };
  std::vector<Live> live;
  uint32_t nextID = 1;
  uint64_t closes = 0;
  for (int step = 0; step < 20000; step++) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 2 || live.empty()) {
      Live l{nextID, static_cast<uint16_t>(1000 + nextID)};
      nextID++;
      live.push_back(l);
    } else if (op < 6) {
      Live& l = live[rng() % live.size()];
      l.in += rng() % 5000;
      l.out += rng() % 700;
      if (!l.created && rng() % 2) {
        t.onNew(Conn(l.id, l.port, 0, 0, flows::FlowNew), {});
        l.created = true;
      }
    } else if (op < 8) {
      t.beginDump();
      for (Live& l : live) {
        if (auto d = t.onDumped(Conn(l.id, l.port, l.in, l.out), kT0)) {
          l.sumIn += d->input;
          l.sumOut += d->output;
        }
      }
      t.endDump(true, live.size());
    } else {
      const size_t i = rng() % live.size();
      Live l = live[i];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      if (!l.created) t.onNew(Conn(l.id, l.port, 0, 0, flows::FlowNew), {});
      std::optional<UpdateTable::Reported> r =
          t.onDestroy(Conn(l.id, l.port, l.in, l.out, flows::FlowClosed));
      // Without interim records the close carries everything.
      const uint64_t remIn = r ? l.in - r->input : l.in;
      const uint64_t remOut = r ? l.out - r->output : l.out;
      if (r) {
        EXPECT_EQ(r->input, l.sumIn);
        EXPECT_EQ(r->output, l.sumOut);
      } else {
        EXPECT_EQ(l.sumIn + l.sumOut, 0u);
      }
      ASSERT_EQ(l.sumIn + remIn, l.in) << "connection " << l.id;
      ASSERT_EQ(l.sumOut + remOut, l.out) << "connection " << l.id;
      closes++;
    }
  }
  EXPECT_GT(closes, 1000u);
  EXPECT_GT(t.counts().interim, 1000u);
}

}  // namespace
}  // namespace agent
