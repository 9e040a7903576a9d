// The status events: heartbeats with every counter and the start-up event
// with its log line.
#include "agent/agent_fixture.h"
#include "agent/events.h"

#include <optional>

namespace agent {
namespace {

using namespace agent::testing;

TEST_F(AgentTest, HeartbeatCarriesEveryCounter) {
  Start("");
  stats_.Sent = 11;
  stats_.Spooled = 4;
  stats_.DroppedQueue = 1;
  stats_.DroppedRate = 2;
  stats_.DroppedSpool = 3;
  capture_.drops = 6;
  watcher_.enobufs = 7;
  watcher_.ctNew = 8;
  watcher_.ctDestroy = 9;
  flows_->onFlow(MakeFlow(flows::FlowNew, 6, "192.0.2.20", 1, "10.0.0.1", 22, false));
  dns_->onDNS(Obs("10.0.0.5", 1, "10.0.0.53", 53, Query(Name({"a", "test"}), 1)));
  dns_->onDNS(Obs("10.0.0.5", 1, "10.0.0.53", 53, {1, 2}));
  (void)aggr_->Drain(true);
  status_->emitHeartbeat();

  auto st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  const std::string json = event::ToJSON(st[0]);
  EXPECT_EQ(json.substr(json.find("\"event_flows_emitted\"")),
            "\"event_flows_emitted\":1,\"event_dns_emitted\":1,\"event_dropped_packets\":6,"
            "\"event_netlink_enobufs\":7,\"event_sent\":11,\"event_spooled\":4,"
            "\"event_dropped_output\":6,\"event_agg_overflows\":1,\"event_ct_new\":8,"
            "\"event_ct_destroy\":9,\"event_config_hash\":\"" +
                store_->cfg()->Hash() + "\",\"event_conntrack_acct\":true}");
  EXPECT_EQ(st[0].operation, "agent-heartbeat");
  EXPECT_EQ(st[0].outcome, "success");
  // Not a second has passed: the uptime key is left out.
  EXPECT_EQ(st[0].event_uptime_sec, 0);
}

// The kernel drops of the TCP/53 capture count with the UDP capture's; without
// that capture the count is the UDP capture's alone.
TEST_F(AgentTest, HeartbeatDroppedPacketsIncludeTheTcpCapture) {
  capture_.drops = 6;
  tcpCapture_.drops = 40;
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp);
    Start("", Setup{.tcpCapture = tcp});
    queue_.clear();
    status_->emitHeartbeat();
    ASSERT_EQ(queue_.always().size(), 1u);
    EXPECT_EQ(queue_.always()[0].event_dropped_packets, std::optional<uint64_t>(tcp ? 46 : 6));
  }
}

TEST_F(AgentTest, HeartbeatWithoutWatcherOrCapture) {
  Start("", Setup{.acct = false, .watcher = false, .capture = false});
  status_->emitHeartbeat();
  auto st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].event_dropped_packets, std::optional<uint64_t>(0));
  EXPECT_EQ(st[0].event_netlink_enobufs, std::optional<uint64_t>(0));
  EXPECT_EQ(st[0].event_flows_emitted, std::optional<uint64_t>(0));
  EXPECT_FALSE(st[0].event_ct_new.has_value());
  EXPECT_FALSE(st[0].event_ct_destroy.has_value());
  EXPECT_FALSE(st[0].event_conntrack_acct.has_value());
}

TEST_F(AgentTest, StartupEventAndMessage) {
  struct Case {
    const char* name;
    const char* yaml;
    bool watcher, capture;
    const char* modes;
    const char* msgTail;  // after "tnw-ferrowatch 9.9.9 started; "
  } kCases[] = {
      {"both", "", true, true, "flows,dns", "output=stdout; dns-scope=all; self-exclusion=none"},
      {"flows only", "", true, false, "flows", "output=stdout; dns-scope=off; self-exclusion=none"},
      {"dns only", "", false, true, "dns", "output=stdout; dns-scope=all; self-exclusion=none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    queue_.clear();
    Start(c.yaml, Setup{.acct = false, .watcher = c.watcher, .capture = c.capture});
    LogCapture log;
    status_->emitStartup(c.modes, "stdout");
    auto st = queue_.always();
    ASSERT_EQ(st.size(), 1u);
    const std::string msg = std::string("tnw-ferrowatch 9.9.9 started; ") + c.msgTail;
    EXPECT_EQ(st[0].message_text, msg);
    EXPECT_EQ(log.text(), "tnw-ferrowatch: " + msg + "\n");
    EXPECT_EQ(st[0].operation, "agent-startup");
    EXPECT_EQ(st[0].event_capture_modes, c.modes);
    EXPECT_EQ(st[0].event_config_hash, store_->cfg()->Hash());
    EXPECT_EQ(st[0].event_interfaces, c.capture ? "eth0,eth1" : "");
    EXPECT_EQ(st[0].event_conntrack_acct,
              c.watcher ? std::optional<bool>(false) : std::optional<bool>());
  }
}

TEST_F(AgentTest, StartupMessageNamesTheCollectorEndpoint) {
  WriteConfig("");
  {
    std::ofstream f(path_, std::ios::trunc);
    f << "host_name: h\noutput:\n  mode: collector\n  url: https://[2001:db8::1]:999/in\n";
  }
  Build(Setup{.acct = false, .watcher = false, .capture = false, .version = "1"});
  LogCapture log;
  status_->emitStartup("dns", "http https://[2001:db8::1]:999/in");
  EXPECT_EQ(queue_.always().at(0).message_text,
            "tnw-ferrowatch 1 started; output=http https://[2001:db8::1]:999/in; dns-scope=off; "
            "self-exclusion=2001:db8::1:999");
}

// What the start-up line says self-exclusion leaves out: the collector's
// address as given, or its name with the addresses the sink will reach it
// on, or nothing at all (never a bare ":0" or ":8443").
TEST(StartupSelfExclusion, ReadableForAddressNameAndNone) {
  struct Case {
    const char* output;
    const char* want;
  } const kCases[] = {
      {"{url: \"https://192.0.2.10:8443/in\"}", "192.0.2.10:8443"},
      {"{url: \"https://Collector.Example.:8443/in\"}",
       "collector.example:8443 (each address as the sink connects)"},
      {"{url: \"https://collector.example/in\"}",
       "collector.example:443 (each address as the sink connects)"},
      {"{mode: syslog, url: \"logs.example:6514\"}",
       "logs.example:6514 (each address as the sink connects)"},
      {"{mode: stdout}", "none"},
      {"{mode: nats, nats: {stream: FW, servers: [\"nats://10.0.0.1\", "
       "\"nats://[::ffff:10.0.0.2]:4333\"]}}",
       "10.0.0.1:4222,10.0.0.2:4333"},
      {"{mode: nats, nats: {stream: FW, servers: [\"tls://u:p@NATS-1.Example.:4223\", "
       "\"tls://[2001:db8::1]\"]}}",
       "nats-1.example:4223,[2001:db8::1]:4222 (each address as the sink connects)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    auto cfg = config::LoadBytes(std::string("host_name: h\noutput: ") + c.output + "\n");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(SelfExclusionText(*cfg), c.want);
  }
  auto off = config::LoadBytes(
      "host_name: h\nexclude: {self: false}\noutput: {url: \"https://collector.example/\"}\n");
  ASSERT_TRUE(off);
  EXPECT_EQ(SelfExclusionText(*off), "none");
}

}  // namespace
}  // namespace agent
