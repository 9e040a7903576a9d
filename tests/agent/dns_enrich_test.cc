// The DNS enrichment units between the capture, the flow watcher and the
// output: names on flow events (including the race where the connection is
// reported before its lookup's response) and lookup health (round trips and
// resolver summaries).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <atomic>
#include <initializer_list>
#include <utility>
#include <thread>
#include <string>
#include <vector>

#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "agent/flow_names.h"
#include "agent/hold_queue.h"
#include "agent/flow_handler.h"
#include "agent/lookup_health.h"
#include "agent/summaries.h"
#include "agg/aggregator.h"
#include "config/config.h"
#include "agent/recording_queue.h"
#include "capture/decode.h"
#include "dnsparse/answers.h"
#include "dnsparse/dnsparse.h"
#include "dnsparse/wire_builder.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {
namespace {

using namespace dnsparse::testing;
using event::Event;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Queue = testing::RecordingQueue;

net::IPAddr IP(std::string_view s) { return *net::IPAddr::Parse(s); }

const net::IPAddr kClient = IP("10.0.0.5");
const net::IPAddr kResolver = IP("10.0.0.53");
const net::IPAddr kServer = IP("203.0.113.7");

// A query for www.example.test (id 7) from the client's port 40000, or the
// response with one CNAME and the server's address.
Bytes Query(uint16_t id = 7) {
  return Cat({Header(id, 0x0100, 1, 0), Q(Name({"www", "example", "test"}), 1)});
}
Bytes Response(uint16_t id = 7, uint16_t rcode = 0) {
  return Cat({Header(id, static_cast<uint16_t>(0x8180 | rcode), 1, 2),
              Q(Name({"www", "example", "test"}), 1),
              RR(Ptr(12), 5, Name({"edge", "cdn", "test"})),
              RR(Name({"edge", "cdn", "test"}), 1, A(203, 0, 113, 7))});
}

capture::Observation Obs(bool response, const Bytes& payload, std::chrono::nanoseconds t) {
  capture::Observation o;
  o.SrcIP = response ? kResolver : kClient;
  o.SrcPort = response ? 53 : 40000;
  o.DstIP = response ? kClient : kResolver;
  o.DstPort = response ? 40000 : 53;
  o.Payload = payload;
  o.Time = t;
  return o;
}

flows::Flow Flow(flows::FlowKind kind, const net::IPAddr& dst, bool outbound = true) {
  flows::Flow f;
  f.Kind = kind;
  f.Outbound = outbound;
  f.Proto = 6;
  f.SrcIP = kClient;
  f.SrcPort = 50000;
  f.DstIP = dst;
  f.DstPort = 443;
  f.Time = event::Clock::now();
  return f;
}

// What the DNS handler does: parse, then hand the message and its parse on.
dnsparse::Message Parsed(const capture::Observation& o) {
  const auto m = dnsparse::Parse(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()));
  EXPECT_TRUE(m.has_value());
  return m ? *m : dnsparse::Message{};
}
void Feed(FlowNames& n, const capture::Observation& o) { n.onResponse(o, Parsed(o)); }
std::optional<uint64_t> Feed(LookupHealth& h, const capture::Observation& o) {
  return h.onMessage(o, Parsed(o));
}

std::unique_ptr<Event> FlowEv(const flows::Flow& f) {
  return FlowEvent({"h", "v"}, f, "TCP", f.Outbound ? "outbound" : "inbound", false);
}

std::chrono::nanoseconds WallNow() { return event::Clock::now().time_since_epoch(); }

TEST(FlowNames, NamesFlowsSeenAfterTheirResponse) {
  Queue q;
  FlowNames en({}, q);
  Feed(en, Obs(true, Response(), WallNow()));
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  // Another destination, and the same destination from another client.
  en.emitFlow(FlowEv(Flow(flows::FlowNew, IP("198.51.100.1"), false)),
              Flow(flows::FlowNew, IP("198.51.100.1"), false));
  Event summary;
  en.nameFlow(summary, IP("10.0.0.6"), kServer);
  const auto got = q.events();
  ASSERT_EQ(got.size(), 2u);
  // The question is the name, not the CNAME target the address belongs to.
  EXPECT_EQ(got[0].dns_domain, "www.example.test");
  EXPECT_EQ(got[1].dns_domain, "");
  EXPECT_EQ(summary.dns_domain, "");
  EXPECT_EQ(en.held(), 0u);  // inbound misses are not held
}

// The parser's answers stand in for the chain walk only where the two agree:
// in every case either the short path declines or it gives the walk's
// addresses and TTLs, and it takes the shapes most responses have.
TEST(FlowNames, QuestionAddressesAgreeWithTheWalk) {
  const Bytes q = Q(Name({"www", "example", "test"}), 1);
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9};
  const Bytes longLabel(63, 'a');
  const std::string_view longView(reinterpret_cast<const char*>(longLabel.data()), 63);
  struct Case {
    const char* what;
    Bytes payload;
    bool direct;  // the short path takes it
  };
  const std::vector<Case> cases = {
      {"one address", Cat({Header(1, kResponse, 1, 1), q, RR(Ptr(12), 1, A(203, 0, 113, 7))}), true},
      {"addresses of both families, TTL with the top bit",
       Cat({Header(1, kResponse, 1, 3), q, RR(Ptr(12), 1, 60, A(203, 0, 113, 7)),
            RR(Ptr(12), 28, 0x80000001u, v6), RR(Ptr(12), 28, 5, mapped)}),
       true},
      {"a CNAME first", Response(), false},
      {"owner spelled out", Cat({Header(1, kResponse, 1, 1), q,
                                 RR(Name({"www", "example", "test"}), 1, A(203, 0, 113, 7))}),
       false},
      {"owner another name", Cat({Header(1, kResponse, 1, 2), q, RR(Ptr(12), 1, A(203, 0, 113, 7)),
                                  RR(Name({"other", "test"}), 1, A(203, 0, 113, 8))}),
       false},
      {"another class", Cat({Header(1, kResponse, 1, 1), q,
                             RR(Ptr(12), 1, 300, A(203, 0, 113, 7), 3)}),
       false},
      {"a record the parser passed over",
       Cat({Header(1, kResponse, 1, 2), q, RR(Ptr(12), 1, A(203, 0, 113, 7)),
            RR(Ptr(12), 16, Bytes{3, 'a', 'b', 'c'})}),
       false},
      {"more answers than the parser keeps",
       [&] {
         Bytes b = Cat({Header(1, kResponse, 1, 9), q});
         for (uint8_t i = 0; i < 9; i++) b = Cat({b, RR(Ptr(12), 1, A(203, 0, 113, i))});
         return b;
       }(),
       false},
      {"question past the name length limit",
       Cat({Header(1, kResponse, 1, 1),
            Q(Name({longView, longView, longView, longView}), 1), RR(Ptr(12), 1, A(1, 2, 3, 4))}),
       false},
      {"a query", Cat({Header(1, kQuery, 1, 0), q}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = dnsparse::Parse(c.payload);
    if (!m) continue;  // refused by the parser: no caller gets this far
    dnsparse::Answers walked;
    dnsparse::WalkAnswers(c.payload, *m, walked);
    std::array<dnsparse::KeyedAnswer, dnsparse::kMaxAnswers> direct{};
    const std::optional<size_t> n = QuestionAddresses(c.payload, *m, direct);
    EXPECT_EQ(n.has_value(), c.direct);
    if (!n) continue;
    ASSERT_EQ(*n, walked.Keys().size());
    for (size_t i = 0; i < *n; i++) {
      EXPECT_EQ(direct[i].Addr, walked.Keys()[i].Addr) << i;
      EXPECT_EQ(direct[i].TTL, walked.Keys()[i].TTL) << i;
    }
  }
}

// The connection is reported before the response that preceded it: the new
// event waits, and a later event of the same pair waits behind it.
TEST(FlowNames, HeldNewEventNamedByLateResponse) {
  Queue q;
  FlowNames en({.Hold = seconds(30)}, q);
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  en.emitFlow(FlowEv(Flow(flows::FlowClosed, kServer)), Flow(flows::FlowClosed, kServer));
  EXPECT_EQ(en.held(), 2u);
  EXPECT_TRUE(q.events().empty());
  Feed(en, Obs(true, Response(), WallNow()));
  const auto got = q.events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].operation, "network-connection");
  EXPECT_EQ(got[0].dns_domain, "www.example.test");
  EXPECT_EQ(got[1].operation, "network-connection-close");
  EXPECT_EQ(got[1].dns_domain, "www.example.test");
  EXPECT_EQ(en.holdStats().NamedLate, 2u);
}

// Nothing else happens after the connection: no response, no later flow
// event, no periodic tick. The event leaves at its hold's own end, and a
// hold that has not ended leaves at shutdown.
TEST(FlowNames, UnnamedEventLeavesAtHoldEndAndAtShutdown) {
  Queue q;
  FlowNames en({.Hold = milliseconds(20)}, q);
  en.Start();
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  ASSERT_TRUE(q.waitFor(1, seconds(30)));
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0].dns_domain, "");
  // The releasing thread counts the event out of the hold once it is
  // queued, so the count may follow the queue by a moment.
  for (int i = 0; i < 3000 && (en.held() != 0 || en.holdStats().ReleasedUnnamed != 1); i++) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(en.held(), 0u);
  EXPECT_EQ(en.holdStats().ReleasedUnnamed, 1u);

  Queue q2;
  FlowNames en2({.Hold = seconds(30)}, q2);
  en2.Start();
  en2.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  EXPECT_TRUE(q2.events().empty());
  en2.releaseAll();
  EXPECT_EQ(q2.events().size(), 1u);
}

TEST(FlowNames, FullHoldQueueLetsEventsThroughAtOnce) {
  Queue q;
  FlowNames en({.Hold = seconds(30), .HoldCapacity = 1}, q);
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  en.emitFlow(FlowEv(Flow(flows::FlowNew, IP("192.0.2.9"))), Flow(flows::FlowNew, IP("192.0.2.9")));
  // Refused, not lost.
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0].ip_dst_address, "192.0.2.9");
}

// With the capture's progress: a connection made between two answers for
// its address (another name each) is named by the first, even when both
// are in the table before the connection's turn comes; its close carries
// the same name whatever the table says by then.
TEST(FlowNames, ConnectionKeepsTheNameItsClientHadWhenItOpened) {
  Queue q;
  FlowNames en({.Hold = seconds(30)}, q);
  std::atomic<int64_t> passed{0};
  en.setProgress([&](std::chrono::nanoseconds at) { return at.count() < passed.load(); });
  const auto answer = [](const char* first, uint16_t id, std::chrono::nanoseconds t) {
    return Obs(true,
               Cat({Header(id, 0x8180, 1, 1), Q(Name({first, "test"}), 1),
                    RR(Ptr(12), 1, A(203, 0, 113, 7))}),
               t);
  };
  const auto t0 = WallNow();
  flows::Flow open = Flow(flows::FlowNew, kServer);
  open.Time = event::Time(std::chrono::duration_cast<event::Clock::duration>(t0 + milliseconds(2)));
  Feed(en, answer("one", 1, t0 + milliseconds(1)));
  // The capture is behind the connection: it waits, named or not.
  en.emitFlow(FlowEv(open), open);
  EXPECT_EQ(q.events().size(), 0u);
  EXPECT_EQ(en.held(), 1u);
  // The next lookup's answer, after the connection, is handed over: the
  // connection goes out first, by the answer before it.
  passed = (t0 + milliseconds(4)).count();
  Feed(en, answer("two", 2, t0 + milliseconds(3)));
  ASSERT_EQ(q.events().size(), 1u);
  EXPECT_EQ(q.events()[0].dns_domain, "one.test");

  // Passed at once: named straight away, by the answer before it.
  flows::Flow second = open;
  second.SrcPort = 50001;
  second.Time = event::Time(std::chrono::duration_cast<event::Clock::duration>(
      t0 + milliseconds(3) + std::chrono::microseconds(500)));
  Feed(en, answer("three", 3, t0 + milliseconds(4)));
  passed = (t0 + milliseconds(10)).count();
  en.emitFlow(FlowEv(second), second);
  ASSERT_EQ(q.events().size(), 2u);
  EXPECT_EQ(q.events()[1].dns_domain, "two.test");

  // The closes, with "three" the table's name for the pair now.
  for (const flows::Flow& f : {open, second}) {
    flows::Flow close = f;
    close.Kind = flows::FlowClosed;
    en.emitFlow(FlowEv(close), close);
  }
  const auto got = q.events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].dns_domain, "one.test");
  EXPECT_EQ(got[3].dns_domain, "two.test");

  // A close held behind its own new event waits for nothing of its own:
  // both leave once the capture passes the new one, the close as named.
  flows::Flow third = open;
  third.SrcPort = 50002;
  third.Time =
      event::Time(std::chrono::duration_cast<event::Clock::duration>(t0 + milliseconds(5)));
  flows::Flow thirdClose = third;
  thirdClose.Kind = flows::FlowClosed;
  thirdClose.Time += std::chrono::hours(1);  // far past what the capture will pass
  passed = 0;
  en.emitFlow(FlowEv(third), third);
  en.emitFlow(FlowEv(thirdClose), thirdClose);
  EXPECT_EQ(en.held(), 2u);
  passed = (t0 + milliseconds(6)).count();
  Feed(en, answer("four", 4, t0 + milliseconds(7)));
  const auto all = q.events();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4].dns_domain, "three.test");
  EXPECT_EQ(all[5].dns_domain, "three.test");
  EXPECT_EQ(all[5].operation, "network-connection-close");
}

TEST(LookupHealth, RoundTripsAndResolverSummary) {
  LookupHealth en({.Timeout = seconds(5)});
  const auto t0 = WallNow();
  // Answered in 1.5 ms, by capture time, however late it is handled.
  EXPECT_FALSE(Feed(en, Obs(false, Query(7), t0)).has_value());
  EXPECT_EQ(Feed(en, Obs(true, Response(7), t0 + std::chrono::microseconds(1500))), 1500u);
  // NXDOMAIN in 300 us.
  (void)Feed(en, Obs(false, Query(8), t0));
  EXPECT_EQ(Feed(en, Obs(true, Response(8, 3), t0 + std::chrono::microseconds(300))), 300u);
  // A response nobody asked for has no round trip.
  EXPECT_FALSE(Feed(en, Obs(true, Response(9), t0)).has_value());
  // Sent long ago, never answered: counted at the next tick.
  (void)Feed(en, Obs(false, Query(10), t0 - seconds(60)));
  en.tick();

  // The 95th percentile is its histogram bucket's middle (1488 for 1500),
  // clamped to the exact extremes.
  auto out = en.resolverSummaries({"h", "v"}, 30);
  ASSERT_EQ(out.size(), 1u);
  const Event& e = *out[0];
  EXPECT_EQ(event::ToJSON(e).substr(event::ToJSON(e).find("\"operation\"")),
            R"("operation":"dns-resolver-summary","host_name":"h","app_name":"tnw-ferrowatch",)"
            R"("source_name":"tnw-ferrowatch","source_type":"host-network","vendor":"tarnwick",)"
            R"("product":"ferrowatch","app_version":"v","ip_src_address":"10.0.0.5",)"
            R"("ip_dst_address":"10.0.0.53","dns_answered":2,"dns_unanswered":1,)"
            R"("dns_noerror":1,"dns_nxdomain":1,"dns_servfail":0,"dns_refused":0,)"
            R"("dns_rcode_other":0,"dns_rtt_min_us":300,"dns_rtt_p50_us":300,)"
            R"("dns_rtt_p95_us":1488,"dns_rtt_max_us":1500,"event_count":3,)"
            R"("event_window_sec":30})");
  // The next window starts empty.
  EXPECT_TRUE(en.resolverSummaries({"h", "v"}, 30).empty());
}

// With every part off the agent builds no unit: the handlers then name
// nothing, time nothing and add no resolver summary.
TEST(Enrichment, OffPartsCostNothing) {
  char path[] = "/tmp/fw-enrich-off-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "host_name: h\noutput:\n  mode: stdout\naggregate:\n  enabled: false\n";
  auto c = config::Load(path);
  ::unlink(path);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  const ConfigStore store(std::make_shared<const config::Config>(std::move(*c)), path);
  agg::Aggregator aggr(1000, seconds(30));
  Queue q;
  DNSHandler dns(store, q, aggr, "v");
  FlowHandler flow(store, q, aggr, "v", false);
  SummaryFlusher summaries(store, q, aggr, "v", false);
  dns.onDNS(Obs(false, Query(), WallNow()));
  dns.onDNS(Obs(true, Response(), WallNow()));
  flow.onFlow(Flow(flows::FlowNew, kServer));
  summaries.flushAggregates(false);
  const auto got = q.events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].dns_rtt_us.has_value());
  EXPECT_FALSE(got[1].dns_rtt_us.has_value());
  EXPECT_EQ(got[2].operation, "network-connection");
  EXPECT_EQ(got[2].dns_domain, "");
}

// A held event is released on one thread (here, the capture thread that
// named it) while the conntrack thread brings the next event of the same
// connection. The second must not be queued before the first, even when the
// release has taken the first out of the hold and not queued it yet.
TEST(FlowNames, ReleasedEventIsQueuedBeforeALaterOneOfItsPair) {
  // Holds up the queueing of the first event until the second has come (or,
  // when the second waits its turn as it should, for a while).
  class SlowFirst final : public Queue {
   public:
    void Enqueue(std::unique_ptr<Event> e) override {
      if (e->operation == "network-connection") {
        entered_.set_value();
        std::unique_lock lk(mu_);
        (void)closeCame_.wait_for(lk, milliseconds(300), [&] { return closeCame; });
      } else {
        std::lock_guard lk(mu_);
        closeCame = true;
        closeCame_.notify_all();
      }
      Queue::Enqueue(std::move(e));
    }
    std::promise<void> entered_;

   private:
    std::mutex mu_;
    std::condition_variable closeCame_;
    bool closeCame = false;
  };
  SlowFirst q;
  FlowNames en({.Hold = seconds(30)}, q);
  en.emitFlow(FlowEv(Flow(flows::FlowNew, kServer)), Flow(flows::FlowNew, kServer));
  ASSERT_EQ(en.held(), 1u);
  std::future<void> entered = q.entered_.get_future();
  std::thread capture([&] { Feed(en, Obs(true, Response(), WallNow())); });
  entered.wait();
  en.emitFlow(FlowEv(Flow(flows::FlowClosed, kServer)), Flow(flows::FlowClosed, kServer));
  capture.join();
  const auto got = q.events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].operation, "network-connection");
  EXPECT_EQ(got[1].operation, "network-connection-close");
  EXPECT_EQ(got[1].dns_domain, "www.example.test");
}

// The hold queue on its own, with a name table fed by hand.
using dnsparse::KeyedAnswer;
using enrich::NameTable;
using enrich::NameTableStats;
using namespace std::chrono_literals;
constexpr enrich::Time T0 = enrich::Time(1'000'000'000'000);
std::vector<KeyedAnswer> Ans(std::initializer_list<std::pair<const char*, uint32_t>> l) {
  std::vector<KeyedAnswer> v;
  for (auto [a, ttl] : l) v.push_back({IP(a), ttl});
  return v;
}
std::string NameOr(const NameTable::Name& n) { return n ? *n : "<none>"; }

TEST(HoldQueue, ReleasesNamedOrTimedOutInOrder) {
  NameTable t({.MaxEntries = 10, .Grace = 60s});
  HoldQueue<int> q(3, 50ms);
  const auto c = IP("10.0.0.5");
  std::vector<std::pair<int, std::string>> out;
  auto emit = [&](int v, NameTable::Name n) { out.emplace_back(v, NameOr(n)); };

  ASSERT_TRUE(q.Hold(c, IP("192.0.2.1"), 1, T0));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.2"), 2, T0 + 10ms));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.1"), 3, T0 + 20ms));
  EXPECT_FALSE(q.Hold(c, IP("192.0.2.3"), 4, T0 + 20ms));  // full
  EXPECT_TRUE(q.Holding(c, IP("192.0.2.2")));
  EXPECT_FALSE(q.Holding(IP("192.0.2.2"), c));
  EXPECT_EQ(q.NextDeadline(), T0 + 50ms);

  EXPECT_EQ(q.Release(t, T0 + 30ms, emit), 0u);  // nothing named yet
  // The second pair is named first, but may not overtake the first item.
  t.Observe(c, "two.test", Ans({{"192.0.2.2", 60}}), T0 + 31ms);
  EXPECT_EQ(q.Release(t, T0 + 32ms, emit), 0u);
  t.Observe(c, "one.test", Ans({{"192.0.2.1", 60}}), T0 + 33ms);
  EXPECT_EQ(q.Release(t, T0 + 34ms, emit), 3u);
  EXPECT_EQ(out, (std::vector<std::pair<int, std::string>>{
                     {1, "one.test"}, {2, "two.test"}, {3, "one.test"}}));

  out.clear();
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.9"), 5, T0 + 40ms));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.1"), 6, T0 + 41ms));
  EXPECT_EQ(q.Release(t, T0 + 89ms, emit), 0u);  // hold of 5 not over yet
  EXPECT_EQ(q.Release(t, T0 + 90ms, emit), 2u);
  EXPECT_EQ(out, (std::vector<std::pair<int, std::string>>{{5, "<none>"}, {6, "one.test"}}));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.9"), 7, T0 + 100ms));
  EXPECT_EQ(q.ReleaseAll(t, T0 + 100ms, emit), 1u);
  EXPECT_EQ(q.Size(), 0u);
  const HoldQueueStats s = q.Stats();
  EXPECT_EQ(s.Held, 6u);
  EXPECT_EQ(s.Refused, 1u);
  EXPECT_EQ(s.NamedLate, 4u);
  EXPECT_EQ(s.ReleasedUnnamed, 2u);
}


// With the capture's progress known, an item waits while the capture is
// behind its time even when the table names its pair already (a newer
// answer may be on its way), leaves once passed with the answer latest at
// its time, or with none at once, and at its hold's end in any case.
TEST(HoldQueue, WaitsForTheCaptureToPassItsTime) {
  using std::chrono::nanoseconds;
  NameTable t({.MaxEntries = 10, .Grace = 60s});
  HoldQueue<int> q(8, 50ms);
  const auto c = IP("10.0.0.5");
  std::vector<std::pair<int, std::string>> out;
  auto emit = [&](int v, NameTable::Name n) { out.emplace_back(v, NameOr(n)); };
  int64_t passed = 0;  // the capture has handed over everything before this
  auto progress = [&](nanoseconds at) {
    return at.count() < passed ? CaptureProgress::kPassed : CaptureProgress::kBehind;
  };

  t.Observe(c, "old.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(100));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.1"), 1, T0, nanoseconds(150)));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.1"), 2, T0, nanoseconds(250)));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.7"), 3, T0, nanoseconds(260)));
  ASSERT_TRUE(q.Hold(c, IP("192.0.2.1"), 4, T0, nanoseconds(400)));
  passed = 120;
  EXPECT_EQ(q.Release(t, T0 + 1ms, progress, emit), 0u);  // named, but behind
  // The answer for the second connection, after the first was made.
  t.Observe(c, "new.test", Ans({{"192.0.2.1", 60}}), T0, nanoseconds(200));
  passed = 300;
  EXPECT_EQ(q.Release(t, T0 + 2ms, progress, emit), 3u);
  EXPECT_EQ(out, (std::vector<std::pair<int, std::string>>{
                     {1, "old.test"}, {2, "new.test"}, {3, "<none>"}}));
  out.clear();
  EXPECT_EQ(q.Release(t, T0 + 49ms, progress, emit), 0u);
  EXPECT_EQ(q.Release(t, T0 + 50ms, progress, emit), 1u);  // the hold's end
  EXPECT_EQ(out, (std::vector<std::pair<int, std::string>>{{4, "new.test"}}));
}

// The race the hold exists for, on real threads: the flow thread sees each
// connection before the capture thread has observed the response that named
// it. Every held flow must come out named, in the order it was held.
TEST(HoldQueue, NamesFlowsWhoseResponseArrivesLate) {
  constexpr int kFlows = 2000;
  NameTable t({.MaxEntries = 10000, .Grace = 60s});
  HoldQueue<int> q(kFlows, std::chrono::hours(1));  // no hold ends in this test
  const net::IPAddr client = IP("10.0.0.5");
  auto server = [](int i) {
    const uint8_t b[4] = {198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    return net::IPAddr::FromV4Bytes(b);
  };
  std::atomic<int> held{0};
  std::thread capture([&] {
    for (int i = 0; i < kFlows; i++) {
      while (held.load() <= i) std::this_thread::yield();  // the flow came first
      t.Observe(client, "n" + std::to_string(i), {{{server(i), 30}}}, T0);
    }
  });
  std::vector<std::pair<int, std::string>> out;
  auto emit = [&](int v, NameTable::Name n) { out.emplace_back(v, NameOr(n)); };
  for (int i = 0; i < kFlows; i++) {
    ASSERT_TRUE(q.Hold(client, server(i), int{i}, T0));
    held.store(i + 1);
    q.Release(t, T0, emit);
  }
  capture.join();
  while (q.Size() != 0) q.Release(t, T0, emit);
  ASSERT_EQ(out.size(), static_cast<size_t>(kFlows));
  for (int i = 0; i < kFlows; i++) {
    ASSERT_EQ(out[i].first, i);
    ASSERT_EQ(out[i].second, "n" + std::to_string(i));
  }
  EXPECT_EQ(q.Stats().NamedLate, static_cast<uint64_t>(kFlows));
}

}  // namespace
}  // namespace agent
