// The flow handler: which records become events, the connection events'
// fields, and aggregated flows with their detail events, driven without
// sockets.
#include "agent/agent_fixture.h"

namespace agent {
namespace {

using namespace agent::testing;

TEST_F(AgentTest, FlowFilters) {
  struct Case {
    const char* name;
    const char* yaml;  // appended to the base configuration
    flows::Flow flow;
    bool emitted;
  } kCases[] = {
      {"outbound tcp passes", "", MakeFlow(flows::FlowNew, 6, "10.0.0.1", 4000, "192.0.2.10", 443),
       true},
      {"inbound dropped by default", "",
       MakeFlow(flows::FlowNew, 6, "192.0.2.20", 4000, "10.0.0.1", 22, false), false},
      {"inbound on, outbound off", "capture:\n  flows:\n    inbound: true\n    outbound: false\n",
       MakeFlow(flows::FlowNew, 6, "192.0.2.20", 4000, "10.0.0.1", 22, false), true},
      {"outbound off drops outbound", "capture:\n  flows:\n    outbound: false\n",
       MakeFlow(flows::FlowNew, 6, "10.0.0.1", 4000, "192.0.2.10", 443), false},
      {"loopback excluded", "", MakeFlow(flows::FlowNew, 6, "127.0.0.1", 4000, "127.0.0.1", 80),
       false},
      {"excluded port tested on the inbound destination",
       "capture:\n  flows:\n    inbound: true\nexclude:\n  dst_ports: [22]\n",
       MakeFlow(flows::FlowNew, 6, "192.0.2.20", 4000, "10.0.0.1", 22, false), false},
      {"icmp not selected by default", "",
       MakeFlow(flows::FlowNew, 1, "10.0.0.1", 0, "192.0.2.10", 0), false},
      {"protocol without a name", "capture:\n  flows:\n    protocols: [tcp, udp, icmp]\n",
       MakeFlow(flows::FlowNew, 47, "10.0.0.1", 0, "192.0.2.10", 0), false},
      {"empty exclusion list lets loopback through", "exclude:\n  cidrs: []\n",
       MakeFlow(flows::FlowNew, 6, "127.0.0.1", 4000, "127.0.0.1", 80), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    Start(std::string("aggregate:\n  enabled: false\n") + c.yaml);
    flows_->onFlow(c.flow);
    EXPECT_EQ(queue_.events().size(), c.emitted ? 1u : 0u);
    // Counted before any filter.
    EXPECT_EQ(flows_->flowSeen(), 1u);
  }
}

TEST_F(AgentTest, ConnectionEventFields) {
  Start("aggregate:\n  enabled: false\ncapture:\n  flows:\n    protocols: [tcp, icmp]\n");
  flows::Flow close = MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 40000, "192.0.2.10", 443);
  close.InputBytes = 900;
  close.OutputBytes = 300;
  flows_->onFlow(close);
  flows::Flow echo = MakeFlow(flows::FlowNew, 58, "2001:db8::1", 0, "2001:db8::2", 0);
  echo.HasICMP = true;  // echo reply: type and code 0 are still written
  flows_->onFlow(echo);

  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(event::ToJSON(ev[0]),
            "{\"timestamp\":\"2025-03-01T08:15:30.250Z\",\"type\":\"network\","
            "\"operation\":\"network-connection-close\",\"outcome\":\"success\","
            "\"host_name\":\"testhost\",\"app_name\":\"tnw-ferrowatch\","
            "\"source_name\":\"tnw-ferrowatch\",\"source_type\":\"host-network\","
            "\"vendor\":\"tarnwick\",\"product\":\"ferrowatch\",\"app_version\":\"9.9.9\","
            "\"ip_src_address\":\"10.0.0.1\",\"ip_src_port\":40000,"
            "\"ip_dst_address\":\"192.0.2.10\",\"ip_dst_port\":443,\"network_protocol\":\"TCP\","
            "\"network_direction\":\"outbound\",\"network_input_bytes\":900,"
            "\"network_output_bytes\":300,\"network_bytes\":1200}");
  EXPECT_EQ(ev[1].operation, "network-connection");
  EXPECT_EQ(ev[1].network_protocol, "IPV6-ICMP");
  EXPECT_EQ(ev[1].ip_src_address, "2001:db8::1");
  EXPECT_EQ(ev[1].network_icmp_type, std::optional<uint8_t>(0));
  EXPECT_EQ(ev[1].network_icmp_code, std::optional<uint8_t>(0));
  EXPECT_FALSE(ev[0].network_icmp_type.has_value());
}

TEST_F(AgentTest, CloseEventWithoutAccountingHasNoBytes) {
  Start("aggregate:\n  enabled: false\n", /*acct=*/false);
  flows::Flow close = MakeFlow(flows::FlowClosed, 17, "10.0.0.1", 5353, "192.0.2.10", 53);
  close.InputBytes = 10;
  close.OutputBytes = 20;
  flows_->onFlow(close);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].operation, "network-connection-close");
  EXPECT_EQ(ev[0].network_bytes, 0u);
  EXPECT_EQ(event::ToJSON(ev[0]).find("bytes"), std::string::npos);
}

// Two connections to one destination in a window, opened and closed: one
// detail event for the first, and the summary counts all four records.
TEST_F(AgentTest, AggregatedFlowsWithDetailOfNewDestination) {
  Start("aggregate:\n  window_seconds: 7\n");
  auto a = MakeFlow(flows::FlowNew, 6, "10.0.0.1", 40000, "192.0.2.10", 443);
  auto b = MakeFlow(flows::FlowNew, 6, "10.0.0.2", 40001, "192.0.2.10", 8443);
  auto aClose = a;
  aClose.Kind = flows::FlowClosed;
  aClose.InputBytes = 900;
  aClose.OutputBytes = 300;
  aClose.Time += std::chrono::seconds(2);
  auto bClose = b;
  bClose.Kind = flows::FlowClosed;
  for (const auto& f : {a, b, aClose, bClose}) flows_->onFlow(f);

  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].operation, "network-connection");
  EXPECT_EQ(ev[0].ip_src_address, "10.0.0.1");

  queue_.clear();
  summaries_->flushAggregates(false);
  ev = queue_.events();
  ASSERT_EQ(ev.size(), 2u);
  // Sorted by count, then destination, then port: 443 before 8443.
  EXPECT_EQ(event::ToJSON(ev[0]),
            "{\"timestamp\":\"2025-03-01T08:15:32.250Z\",\"type\":\"network\","
            "\"operation\":\"network-flow-summary\",\"outcome\":\"success\","
            "\"host_name\":\"testhost\",\"app_name\":\"tnw-ferrowatch\","
            "\"source_name\":\"tnw-ferrowatch\",\"source_type\":\"host-network\","
            "\"vendor\":\"tarnwick\",\"product\":\"ferrowatch\",\"app_version\":\"9.9.9\","
            "\"ip_src_address\":\"10.0.0.1\",\"ip_dst_address\":\"192.0.2.10\","
            "\"ip_dst_port\":443,\"network_protocol\":\"TCP\",\"network_direction\":\"outbound\","
            "\"network_input_bytes\":900,\"network_output_bytes\":300,\"network_bytes\":1200,"
            "\"event_count\":2,\"event_first_seen\":\"2025-03-01T08:15:30.250Z\","
            "\"event_last_seen\":\"2025-03-01T08:15:32.250Z\",\"event_window_sec\":7}");
  EXPECT_EQ(ev[1].ip_dst_port, 8443);
  EXPECT_EQ(ev[1].event_count, 2u);

  // The next window starts empty: nothing to summarise, and the destination
  // is new again.
  queue_.clear();
  summaries_->flushAggregates(false);
  EXPECT_TRUE(queue_.events().empty());
  flows_->onFlow(a);
  EXPECT_EQ(queue_.events().size(), 1u);
}

TEST_F(AgentTest, AggregatedFlowsSourcePortsMergeAndDetailOff) {
  Start("aggregate:\n  detail_new_destinations: false\n", /*acct=*/false);
  auto a = MakeFlow(flows::FlowNew, 6, "10.0.0.1", 40000, "192.0.2.10", 443);
  auto b = MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 40001, "192.0.2.10", 443);
  b.InputBytes = 5;
  flows_->onFlow(a);
  flows_->onFlow(b);
  EXPECT_TRUE(queue_.events().empty());
  summaries_->flushAggregates(false);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_count, 2u);
  EXPECT_EQ(ev[0].ip_src_port, 0);
  EXPECT_EQ(ev[0].network_input_bytes, 0u);  // accounting off: no byte keys
  EXPECT_EQ(event::ToJSON(ev[0]).find("bytes"), std::string::npos);
  EXPECT_EQ(event::ToJSON(ev[0]).find("ip_src_port"), std::string::npos);
}

}  // namespace
}  // namespace agent
