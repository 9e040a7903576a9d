// The DNS handler and the summaries it feeds: events oriented towards the
// client, the objects a text-taking queue gets, the rate budget, and the DNS
// summary rows of a window.
#include "agent/agent_fixture.h"

#include <optional>

#include "agent/writer_queue.h"
#include "capture/dns.h"
#include "output/fakes.h"
#include "output/writer.h"

namespace agent {
namespace {

using namespace agent::testing;

TEST_F(AgentTest, DNSEventsAreOrientedTowardsTheClient) {
  Start("aggregate:\n  enabled: false\n");
  // Query from the client 10.0.0.5:33000 to the server 10.0.0.53:53.
  dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  // NXDOMAIN response travelling back.
  dns_->onDNS(Obs("10.0.0.53", 53, "10.0.0.5", 33000, Response(3, Name({"nx", "test"}), 1, {})));
  // NOERROR response with two answers.
  dns_->onDNS(Obs(
      "10.0.0.53", 53, "10.0.0.5", 33001,
      Response(0, Name({"www", "example", "test"}), 1, {A(203, 0, 113, 7), A(203, 0, 113, 8)})));
  // Truncated payload: counted as a parse error only.
  dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, {0x12, 0x34, 0x01}));

  EXPECT_EQ(dns_->dnsSeen(), 3u);
  EXPECT_EQ(dns_->parseErrs(), 1u);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 3u);

  EXPECT_EQ(event::ToJSON(ev[0]).substr(event::ToJSON(ev[0]).find("\"ip_src_address\"")),
            "\"ip_src_address\":\"10.0.0.5\",\"ip_src_port\":33000,"
            "\"ip_dst_address\":\"10.0.0.53\",\"ip_dst_port\":53,\"network_protocol\":\"UDP\","
            "\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\",\"dns_flags\":\"RD\"}");
  EXPECT_EQ(ev[0].operation, "dns-query");
  EXPECT_EQ(ev[0].outcome, "");

  EXPECT_EQ(ev[1].outcome, "failure");
  EXPECT_EQ(ev[1].dns_rcode, "NXDOMAIN");
  EXPECT_EQ(ev[1].ip_src_address, "10.0.0.5");
  EXPECT_EQ(ev[1].ip_src_port, 33000);
  EXPECT_EQ(ev[1].ip_dst_address, "10.0.0.53");
  EXPECT_EQ(ev[1].ip_dst_port, 53);
  EXPECT_EQ(ev[1].dns_flags, "QR,RD,RA");

  EXPECT_EQ(ev[2].outcome, "success");
  EXPECT_EQ(ev[2].dns_rcode, "NOERROR");
  EXPECT_EQ(ev[2].dns_answers, "203.0.113.7,203.0.113.8");
}

// Through a queue that takes texts (the writer's), the handler writes each
// event's object itself: the bytes its built Event encodes to, oriented the
// same way, for queries and responses over both transports. Only the
// instant, read from the clock, differs. (The writer's own test covers the
// round trip and the owner.)
TEST_F(AgentTest, DNSEventTextsAreTheBuiltEventsEncoded) {
  Start("aggregate:\n  enabled: false\n");
  std::vector<capture::Observation> packets;
  packets.push_back(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  packets.push_back(Obs("10.0.0.53", 53, "10.0.0.5", 33000, Response(3, Name({"nx", "test"}), 1, {})));
  packets.push_back(Obs("10.0.0.53", 53, "10.0.0.5", 33001,
                        Response(0, Name({"www", "example", "test"}), 1,
                                 {A(203, 0, 113, 7), A(203, 0, 113, 8)})));
  packets.push_back(Obs("2001:db8::53", 53, "2001:db8::5", 40000,
                        Response(0, Name({"v6", "test"}), 28, {})));
  packets.back().Proto = capture::kProtoTCP;
  packets.push_back(Obs("10.0.0.5", 33000, "10.0.0.53", 53, {0x12, 0x34, 0x01}));  // no event
  for (const auto& p : packets) dns_->onDNS(p);
  queue_.text = true;
  for (const auto& p : packets) dns_->onDNS(p);

  const auto fromType = [](const std::string& json) { return json.substr(json.find(",\"type\"")); };
  const std::vector<Event> events = queue_.events();
  const std::vector<std::string> texts = queue_.texts();
  ASSERT_EQ(events.size(), 4u);
  ASSERT_EQ(texts.size(), 4u);
  for (size_t i = 0; i < texts.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fromType(texts[i]), fromType(event::ToJSON(events[i])));
  }
  EXPECT_EQ(queue_.admitted, 8);
}

// The capture hands each ring frame to the handler a few turns early, to be
// parsed and its table places loaded, and then in its turn: the messages
// count, aggregate and become events exactly as when only handed.
TEST_F(AgentTest, MessagesLookedAtAheadCountAndReportAsOthers) {
  std::vector<capture::Observation> packets;
  packets.push_back(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  packets.push_back(Obs("10.0.0.53", 53, "10.0.0.5", 33000,
                        Response(0, Name({"www", "example", "test"}), 1, {A(203, 0, 113, 7)})));
  packets.push_back(Obs("10.0.0.5", 33000, "10.0.0.53", 53, {0x12, 0x34, 0x01}));  // unparsed
  packets.push_back(Obs("2001:db8::53", 53, "2001:db8::5", 40000,
                        Response(3, Name({"v6", "test"}), 28, {})));
  packets.back().Proto = capture::kProtoTCP;
  packets.push_back(Obs("10.0.0.5", 33001, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  packets.push_back(Obs("10.0.0.6", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 28)));
  // The events and summaries without their instants, and the counts.
  const auto run = [&](bool ahead) {
    queue_.clear();
    Build(Setup{});
    // As the capture calls them: each frame looked at kAheadFrames turns
    // before it is handed.
    constexpr size_t k = capture::kAheadFrames;
    for (size_t i = 0; ahead && i < k && i < packets.size(); i++) dns_->lookAhead(packets[i]);
    for (size_t i = 0; i < packets.size(); i++) {
      if (ahead && i + k < packets.size()) dns_->lookAhead(packets[i + k]);
      dns_->onDNS(packets[i]);
    }
    summaries_->flushAggregates(false);
    std::vector<std::string> out;
    for (const Event& e : queue_.events()) {
      std::string json = event::ToJSON(e);
      json = json.substr(json.find("\"ip_src_address\""));
      if (const size_t at = json.find(",\"event_first_seen\""); at != std::string::npos) {
        json.erase(at);
      }
      out.push_back(json);
    }
    out.push_back(std::to_string(dns_->dnsSeen()) + " seen, " +
                  std::to_string(dns_->parseErrs()) + " unparsed");
    return out;
  };
  for (const char* config : {"aggregate:\n  window_seconds: 5\n", "aggregate:\n  enabled: false\n"}) {
    SCOPED_TRACE(config);
    WriteConfig(config);
    const std::vector<std::string> handed = run(false);
    EXPECT_EQ(handed.back(), "5 seen, 1 unparsed");
    EXPECT_EQ(run(true), handed);
  }
}

// Once the second's rate budget is spent, a DNS event or a summary is only
// counted as refused: nothing is built or queued for it. Summaries go by the
// flush's order (flows first), so the budget takes the first rows.
TEST_F(AgentTest, SpentRateBudgetSkipsBuilding) {
  struct Case {
    const char* name;
    const char* yaml;
    int budget;
    std::vector<std::string> want;  // operation and domain or destination of what was built
    int wantRefused;
  } kCases[] = {
      {"dns events", "aggregate:\n  enabled: false\n", 2, {"dns-query a.test", "dns-query b.test"},
       2},
      {"dns events, no budget", "aggregate:\n  enabled: false\n", 0, {}, 4},
      {"summaries", "", 3,
       {"network-flow-summary 192.0.2.10", "network-flow-summary 192.0.2.11", "dns-summary a.test"},
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    Start(c.yaml);
    queue_.budget = c.budget;
    queue_.refused = 0;
    queue_.admitted = 0;
    for (const char* d : {"a", "b", "c", "d"}) {
      dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({d, "test"}), 1)));
    }
    flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.10", 443));
    flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.11", 443));
    summaries_->flushAggregates(false);
    std::vector<std::string> got;
    for (const Event& e : queue_.events()) {
      if (e.operation == "network-connection-close") continue;  // not under test here
      got.push_back(e.operation + " " + (e.dns_domain.empty() ? e.ip_dst_address : e.dns_domain));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(queue_.admitted, static_cast<int>(c.want.size()));
    EXPECT_EQ(queue_.refused, c.wantRefused);
  }
}

// The writer counts an event refused before it was built exactly as one
// refused after: emitted and dropped by the rate limit.
TEST_F(AgentTest, SpentRateBudgetCountsLikeTheWriter) {
  Start("aggregate:\n  enabled: false\n");
  output::testing::FakeClock clock;
  output::Stats stats;
  output::Options opts;
  opts.MaxPerSecond = 2;
  auto w = output::Writer::New(std::make_shared<output::testing::FakeSink>(), opts, stats, nullptr,
                               &clock);
  ASSERT_TRUE(w.has_value());
  WriterQueue q(**w);
  DNSHandler h(*store_, q, *aggr_, "9.9.9");
  for (int i = 0; i < 5; i++) {
    h.onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  }
  EXPECT_EQ(stats.Emitted.load(), 5u);
  EXPECT_EQ(stats.DroppedRate.load(), 3u);
  clock.Advance(std::chrono::seconds(1));
  h.onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  EXPECT_EQ(stats.Emitted.load(), 6u);
  EXPECT_EQ(stats.DroppedRate.load(), 3u);
}

TEST_F(AgentTest, DNSSummaryKeepsTheResponseOfTheWindow) {
  Start("aggregate:\n  window_seconds: 5\n");
  dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"www", "example", "test"}), 1)));
  dns_->onDNS(Obs("10.0.0.53", 53, "10.0.0.5", 33000,
                  Response(0, Name({"www", "example", "test"}), 1, {A(203, 0, 113, 7)})));
  // A later query without RD: answers and rcode stay, flags are the last
  // non-empty ones (the response's).
  dns_->onDNS(Obs("10.0.0.5", 33002, "10.0.0.53", 53,
                  Query(Name({"www", "example", "test"}), 1, /*flags=*/0)));
  dns_->onDNS(Obs("10.0.0.6", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 28)));
  EXPECT_TRUE(queue_.events().empty());

  summaries_->flushAggregates(false);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  const std::string json = event::ToJSON(ev[0]);
  // No outcome key between the operation and the host name.
  EXPECT_NE(json.find("\"operation\":\"dns-summary\",\"host_name\""), std::string::npos) << json;
  EXPECT_EQ(json.substr(json.find("\"ip_src_address\"")),
            "\"ip_src_address\":\"10.0.0.5\",\"network_protocol\":\"UDP\","
            "\"dns_domain\":\"www.example.test\",\"dns_type\":\"A\","
            "\"dns_answers\":\"203.0.113.7\",\"dns_rcode\":\"NOERROR\",\"dns_flags\":\"QR,RD,RA\","
            "\"event_count\":3,\"event_first_seen\":\"" +
                ev[0].event_first_seen + "\",\"event_last_seen\":\"" + ev[0].event_last_seen +
                "\",\"event_window_sec\":5}");
  EXPECT_EQ(ev[1].dns_domain, "a.test");
  EXPECT_EQ(ev[1].dns_type, "AAAA");
  EXPECT_EQ(ev[1].event_count, 1u);
}

// The same question over UDP and over TCP makes two rows, each summary naming
// the transport its messages came over.
TEST_F(AgentTest, DNSSummaryRowsKeepTheirTransport) {
  Start("");
  const auto query = [](uint16_t port, bool tcp) {
    capture::Observation o =
        Obs("10.0.0.5", port, "10.0.0.53", 53, Query(Name({"big", "example", "test"}), 1));
    if (tcp) o.Proto = capture::kProtoTCP;
    return o;
  };
  dns_->onDNS(query(33000, false));
  dns_->onDNS(query(33001, true));
  dns_->onDNS(query(33002, true));
  summaries_->flushAggregates(false);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].network_protocol, "TCP");
  EXPECT_EQ(ev[0].event_count, 2u);
  EXPECT_EQ(ev[1].network_protocol, "UDP");
  EXPECT_EQ(ev[1].event_count, 1u);
  for (const auto& e : ev) EXPECT_EQ(e.dns_domain, "big.example.test");
}

// A flush queues every flow summary before any DNS summary, whatever the
// counts: collectors read the flow block of a window first.
TEST_F(AgentTest, FlushQueuesFlowSummariesBeforeDNSSummaries) {
  Start("");
  for (int i = 0; i < 3; i++) {
    dns_->onDNS(Obs("10.0.0.5", 33000, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  }
  flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.10", 443));
  flows_->onFlow(MakeFlow(flows::FlowClosed, 17, "10.0.0.1", 1, "192.0.2.11", 53));
  flows_->onFlow(MakeFlow(flows::FlowClosed, 17, "10.0.0.1", 2, "192.0.2.11", 53));
  queue_.clear();
  summaries_->flushAggregates(false);
  std::vector<std::string> got;
  for (const auto& e : queue_.events()) got.push_back(e.operation + " " + e.ip_dst_address);
  EXPECT_EQ(got, (std::vector<std::string>{"network-flow-summary 192.0.2.11",
                                           "network-flow-summary 192.0.2.10", "dns-summary "}));
}

}  // namespace
}  // namespace agent
