// Configuration reload: which changes need a restart, the reload events and
// log lines, and how flushes and handler threads follow the current snapshot.
#include "agent/agent_fixture.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace agent {
namespace {

using namespace agent::testing;

TEST_F(AgentTest, FlushFollowsTheCurrentSnapshot) {
  Start("aggregate:\n  window_seconds: 30\n");
  LogCapture log;
  flows_->onFlow(MakeFlow(flows::FlowNew, 6, "10.0.0.1", 1, "192.0.2.10", 443));
  queue_.clear();

  // Aggregation switched off by a reload: the flush drains nothing and
  // counts no overflow; the row waits in the table.
  WriteConfig("aggregate:\n  enabled: false\n");
  Reload();
  summaries_->flushAggregates(true);
  EXPECT_TRUE(queue_.events().empty());
  EXPECT_EQ(aggr_->Overflows(), 0u);
  // With aggregation off the handler emits directly.
  flows_->onFlow(MakeFlow(flows::FlowClosed, 6, "10.0.0.1", 1, "192.0.2.10", 443));
  ASSERT_EQ(queue_.events().size(), 1u);
  EXPECT_EQ(queue_.events()[0].operation, "network-connection-close");
  queue_.clear();

  // Switched on again with another window: the old row comes out, carrying
  // the new window length; an early flush counts an overflow.
  WriteConfig("aggregate:\n  window_seconds: 9\n");
  Reload();
  summaries_->flushAggregates(true);
  auto ev = queue_.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_window_sec, 9);
  EXPECT_EQ(ev[0].event_first_seen, "2025-03-01T08:15:30.250Z");
  EXPECT_EQ(aggr_->Overflows(), 1u);
}

// A store made for a strict start reads every reload strictly, and records
// when each reload ran and whether it was applied.
TEST_F(AgentTest, StrictReloadAndItsOutcome) {
  Start("");
  EXPECT_EQ(store_->lastReload().unixNanos, 0);
  ConfigStore strict(store_->cfg(), path_, config::LoadOptions{.Strict = true});
  WriteConfig("heartbeat_secnds: 5\n");
  {
    LogCapture log;
    const auto before = std::chrono::system_clock::now();
    strict.reload(version_, queue_);
    EXPECT_NE(log.text().find("reload FAILED, keeping the previous config: parse config: yaml: "
                              "unmarshal errors:\n  line "),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("unknown key \"heartbeat_secnds\" (did you mean "
                              "\"heartbeat_seconds\"?)"),
              std::string::npos)
        << log.text();
    const ConfigStore::ReloadOutcome r = strict.lastReload();
    EXPECT_FALSE(r.ok);
    EXPECT_GE(r.unixNanos, std::chrono::duration_cast<std::chrono::nanoseconds>(
                               before.time_since_epoch())
                               .count());
  }
  // The same file is accepted by a store that ignores unknown keys.
  Reload();
  EXPECT_TRUE(store_->lastReload().ok);
  WriteConfig("heartbeat_seconds: 5\n");
  strict.reload(version_, queue_);
  EXPECT_TRUE(strict.lastReload().ok);
  EXPECT_EQ(strict.cfg()->HeartbeatSeconds, 5);
}

// A handler thread's own reference to the snapshot: refreshed by every
// reload, whichever thread reloaded, and never mixed up between two stores
// (tests and restarts make several, one after the other or side by side).
TEST_F(AgentTest, CurrentSnapshotPerThread) {
  Start("aggregate:\n  window_seconds: 30\n");
  auto other = std::make_unique<ConfigStore>(
      std::make_shared<const config::Config>(config::Default()), path_);
  const auto window = [](const ConfigStore& s) {
    return std::to_string(s.current()->Aggregate.WindowSeconds);
  };
  std::string seen;
  std::thread([&] { seen = window(*store_) + "," + window(*other) + "," + window(*store_); })
      .join();
  EXPECT_EQ(seen, "30," + std::to_string(config::Default().Aggregate.WindowSeconds) + ",30");
  // The handler thread holds the old snapshot before the reload.
  std::promise<void> held, reloaded;
  std::thread handler([&, ready = reloaded.get_future()]() mutable {
    const std::string before = window(*store_);
    held.set_value();
    ready.wait();
    seen = before + "," + window(*store_);
  });
  held.get_future().wait();
  WriteConfig("aggregate:\n  window_seconds: 9\n");
  Reload();
  reloaded.set_value();
  handler.join();
  EXPECT_EQ(seen, "30,9");
  EXPECT_EQ(window(*store_), "9");
}

// The snapshot a handler holds for one observation keeps its configuration
// alive and unchanged while the same thread takes others (of the same store
// after a reload, or of another store) and a reload replaces the store's own.
TEST_F(AgentTest, HeldSnapshotOutlivesReloadsAndOtherStores) {
  WriteConfig("aggregate:\n  window_seconds: 30\n");
  auto loaded = config::Load(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The first configuration tells when it is freed.
  bool freed = false;
  ConfigStore store(std::shared_ptr<const config::Config>(new config::Config(*loaded),
                                                          [&freed](const config::Config* c) {
                                                            freed = true;
                                                            delete c;
                                                          }),
                    path_);
  const auto defaults = std::make_shared<const config::Config>(config::Default());
  ConfigStore other(defaults, path_);
  {
    const ConfigSnapshot first = store.current();
    EXPECT_EQ(first->Aggregate.WindowSeconds, 30);
    WriteConfig("aggregate:\n  window_seconds: 9\n");
    store.reload(version_, queue_);
    {
      // Taken while `first` is held: each answers for its own store and
      // generation, and none of them replaces what `first` reads.
      const ConfigSnapshot o = other.current();
      const ConfigSnapshot again = store.current();
      EXPECT_EQ(o->Aggregate.WindowSeconds, defaults->Aggregate.WindowSeconds);
      EXPECT_EQ(again->Aggregate.WindowSeconds, 9);
      EXPECT_FALSE(freed);
      EXPECT_EQ(first->Aggregate.WindowSeconds, 30);
    }
    EXPECT_FALSE(freed);
    EXPECT_EQ(first->Aggregate.WindowSeconds, 30);
  }
  // Nothing holds the first one now: the thread's next look lets it go.
  EXPECT_EQ(store.current()->Aggregate.WindowSeconds, 9);
  EXPECT_TRUE(freed);
}

TEST(AgentRestartNeeded, NamesTheGroupsInOrder) {
  struct Case {
    const char* name;
    void (*change)(config::Config&);
    std::vector<std::string> want;
  } kCases[] = {
      {"nothing", [](config::Config&) {}, {}},
      // The sink keeps its token and the writer its batch size until a
      // restart: named, not silently kept.
      {"token only", [](config::Config& c) { c.Output.Token = "x"; }, {"output"}},
      {"batch size only", [](config::Config& c) { c.Output.BatchSize = 1; }, {"output"}},
      {"host name only", [](config::Config& c) { c.HostName = "other"; }, {}},
      {"interfaces reordered",
       [](config::Config& c) {
         c.Capture.DNS.Interfaces = {"eth1", "eth0"};
       },
       {"capture.dns"}},
      {"dns disabled", [](config::Config& c) { c.Capture.DNS.Enabled = false; }, {"capture.dns"}},
      {"scope", [](config::Config& c) { c.Capture.DNS.Scope = "all"; }, {"capture.dns"}},
      {"flows and url",
       [](config::Config& c) {
         c.Capture.Flows.Enabled = false;
         c.Output.URL = "https://other/";
       },
       {"capture.flows.enabled", "output"}},
      {"mode", [](config::Config& c) { c.Output.Mode = "ingest"; }, {"output"}},
      {"all three",
       [](config::Config& c) {
         c.Output.Mode = "stdout";
         c.Capture.Flows.Enabled = false;
         c.Capture.DNS.Interfaces = {"eth0"};
       },
       {"capture.dns", "capture.flows.enabled", "output"}},
      {"dns over tcp", [](config::Config& c) { c.Capture.DNS.TCP = true; }, {"capture.dns"}},
      {"syslog transport",
       [](config::Config& c) { c.Output.Syslog.Transport = "relp"; },
       {"output"}},
      {"syslog facility", [](config::Config& c) { c.Output.Syslog.Facility = "local0"; }, {"output"}},
      {"tracking table",
       [](config::Config& c) { c.Capture.Flows.EnsureTracking = true; },
       {"capture.flows.ensure_tracking"}},
      {"attribution", [](config::Config& c) { c.Enrich.Attribution = true; }, {"enrich"}},
      {"name table size",
       [](config::Config& c) { c.Enrich.DNSNamesMaxEntries = 10; },
       {"enrich"}},
      {"health timeout", [](config::Config& c) { c.DNSHealth.TimeoutSeconds = 9; }, {"dns_health"}},
      {"connection updates",
       [](config::Config& c) {
         c.Capture.Flows.UpdateSeconds = 60;
         c.Capture.Flows.UpdateMaxEntries = 5;
       },
       {"capture.flows.update_seconds", "capture.flows.update_max_entries"}},
      {"metrics endpoint",
       [](config::Config& c) { c.Metrics.Listen = "127.0.0.1:9100"; },
       {"metrics.listen"}},
      {"every new group after the old ones",
       [](config::Config& c) {
         c.Metrics.Listen = "127.0.0.1:9100";
         c.Enrich.DNSNames = true;
         c.DNSHealth.Enabled = true;
         c.Output.Mode = "stdout";
         c.Capture.DNS.TCP = true;
       },
       {"capture.dns", "output", "enrich", "dns_health", "metrics.listen"}},
  };
  config::Config base = config::Default();
  base.Capture.DNS.Interfaces = {"eth0", "eth1"};
  base.Output.URL = "https://collector/";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config next = base;
    c.change(next);
    EXPECT_EQ(restartNeeded(base, next), c.want);
  }
}

// Every setting a file can hold, changed on its own at reload: either the
// agent applies it (read at the moment of use; `want` empty) or the reload
// line names it for a restart. A setting added to the reader without a
// place here fails the test.
TEST(AgentRestartNeeded, EverySettingIsAppliedOrListed) {
  using C = config::Config;
  struct Case {
    const char* key;
    void (*change)(C&);
    std::vector<std::string> want;
  } kCases[] = {
      {"host_name", [](C& c) { c.HostName = "other"; }, {}},
      {"capture.flows.enabled", [](C& c) { c.Capture.Flows.Enabled = false; },
       {"capture.flows.enabled"}},
      {"capture.flows.outbound", [](C& c) { c.Capture.Flows.Outbound = false; }, {}},
      {"capture.flows.inbound", [](C& c) { c.Capture.Flows.Inbound = true; }, {}},
      {"capture.flows.protocols", [](C& c) { c.Capture.Flows.Protocols = {"icmp"}; }, {}},
      {"capture.flows.ensure_tracking", [](C& c) { c.Capture.Flows.EnsureTracking = true; },
       {"capture.flows.ensure_tracking"}},
      {"capture.flows.update_seconds", [](C& c) { c.Capture.Flows.UpdateSeconds = 10; },
       {"capture.flows.update_seconds"}},
      {"capture.flows.update_max_entries", [](C& c) { c.Capture.Flows.UpdateMaxEntries = 7; },
       {"capture.flows.update_max_entries"}},
      {"capture.dns.enabled", [](C& c) { c.Capture.DNS.Enabled = false; }, {"capture.dns"}},
      {"capture.dns.interfaces", [](C& c) { c.Capture.DNS.Interfaces = {"eth1"}; },
       {"capture.dns"}},
      {"capture.dns.scope", [](C& c) { c.Capture.DNS.Scope = "all"; }, {"capture.dns"}},
      {"capture.dns.tcp", [](C& c) { c.Capture.DNS.TCP = true; }, {"capture.dns"}},
      {"aggregate.enabled", [](C& c) { c.Aggregate.Enabled = false; }, {}},
      {"aggregate.window_seconds", [](C& c) { c.Aggregate.WindowSeconds = 10; },
       {"aggregate.window_seconds"}},
      {"aggregate.max_keys", [](C& c) { c.Aggregate.MaxKeys = 10; }, {"aggregate.max_keys"}},
      {"aggregate.detail_new_destinations",
       [](C& c) { c.Aggregate.DetailNewDestinations = false; }, {}},
      {"exclude.cidrs", [](C& c) { c.Exclude.CIDRs = {"10.0.0.0/8"}; }, {}},
      {"exclude.dst_ports", [](C& c) { c.Exclude.DstPorts = {22}; }, {}},
      {"exclude.self", [](C& c) { c.Exclude.Self = false; }, {}},
      {"output.mode", [](C& c) { c.Output.Mode = "ingest"; }, {"output"}},
      {"output.url", [](C& c) { c.Output.URL = "https://other.example/"; }, {"output"}},
      {"output.token", [](C& c) { c.Output.Token = "other"; }, {"output"}},
      {"output.syslog.transport", [](C& c) { c.Output.Syslog.Transport = "udp"; }, {"output"}},
      {"output.syslog.facility", [](C& c) { c.Output.Syslog.Facility = "local0"; }, {"output"}},
      {"output.ca_file", [](C& c) { c.Output.CAFile = "/etc/ssl/other.pem"; }, {"output"}},
      {"output.tls_verify", [](C& c) { c.Output.TLSVerify = false; }, {"output"}},
      {"output.batch_size", [](C& c) { c.Output.BatchSize = 7; }, {"output"}},
      {"output.batch_seconds", [](C& c) { c.Output.BatchSeconds = 7; }, {"output"}},
      {"output.timeout_seconds", [](C& c) { c.Output.TimeoutSec = 7; }, {"output"}},
      {"output.spool_dir", [](C& c) { c.Output.SpoolDir = "/var/tmp/spool"; }, {"output"}},
      {"output.spool_max_mb", [](C& c) { c.Output.SpoolMaxMB = 7; }, {"output"}},
      {"output.compression", [](C& c) { c.Output.Compression = "zstd"; }, {"output"}},
      {"output.body", [](C& c) { c.Output.Body = "ndjson"; }, {"output"}},
      {"output.batch_ids", [](C& c) { c.Output.BatchIDs = true; }, {"output"}},
      // The file's content is re-read by the sink; its path needs a restart.
      {"output.token_file", [](C& c) { c.Output.TokenFile = "/run/t"; }, {"output"}},
      {"output.client_cert", [](C& c) { c.Output.ClientCert = "/etc/c.pem"; }, {"output"}},
      {"output.client_key", [](C& c) { c.Output.ClientKey = "/etc/k.pem"; }, {"output"}},
      {"output.max_in_flight", [](C& c) { c.Output.MaxInFlight = 4; }, {"output"}},
      {"output.nats.servers", [](C& c) { c.Output.NATS.Servers = {"nats://n:4222"}; }, {"output"}},
      {"output.nats.subject", [](C& c) { c.Output.NATS.Subject = "other"; }, {"output"}},
      {"output.nats.stream", [](C& c) { c.Output.NATS.Stream = "OTHER"; }, {"output"}},
      {"output.nats.creds_file", [](C& c) { c.Output.NATS.CredsFile = "/x.creds"; }, {"output"}},
      {"limits.max_events_per_sec", [](C& c) { c.Limits.MaxEventsPerSec = 7; }, {"limits"}},
      {"limits.queue_size", [](C& c) { c.Limits.QueueSize = 7; }, {"limits"}},
      // The main loop restarts the heartbeat timer with the new period.
      {"heartbeat_seconds", [](C& c) { c.HeartbeatSeconds = 7; }, {}},
      {"enrich.dns_names", [](C& c) { c.Enrich.DNSNames = true; }, {"enrich"}},
      {"enrich.dns_names_max_entries", [](C& c) { c.Enrich.DNSNamesMaxEntries = 7; }, {"enrich"}},
      {"enrich.attribution", [](C& c) { c.Enrich.Attribution = true; }, {"enrich"}},
      {"dns_health.enabled", [](C& c) { c.DNSHealth.Enabled = true; }, {"dns_health"}},
      {"dns_health.timeout_seconds", [](C& c) { c.DNSHealth.TimeoutSeconds = 7; }, {"dns_health"}},
      {"metrics.listen", [](C& c) { c.Metrics.Listen = "127.0.0.1:9100"; }, {"metrics.listen"}},
      {"dns_signals.enabled", [](C& c) { c.DNSSignals.Enabled = true; }, {"dns_signals"}},
      {"dns_signals.window_seconds", [](C& c) { c.DNSSignals.WindowSeconds = 60; },
       {"dns_signals"}},
      {"dns_signals.min_queries", [](C& c) { c.DNSSignals.MinQueries = 7; }, {"dns_signals"}},
      {"dns_signals.min_distinct_names", [](C& c) { c.DNSSignals.MinDistinctNames = 7; },
       {"dns_signals"}},
      {"dns_signals.long_label", [](C& c) { c.DNSSignals.LongLabel = 7; }, {"dns_signals"}},
      {"dns_signals.random_entropy_milli", [](C& c) { c.DNSSignals.RandomEntropyMilli = 7; },
       {"dns_signals"}},
      {"dns_signals.nxdomain_domains", [](C& c) { c.DNSSignals.NXDomainDomains = 7; },
       {"dns_signals"}},
      {"dns_signals.top_rows", [](C& c) { c.DNSSignals.TopRows = 7; }, {"dns_signals"}},
      {"dns_signals.max_keys", [](C& c) { c.DNSSignals.MaxKeys = 7; }, {"dns_signals"}},
      {"dns_signals.doh_names", [](C& c) { c.DNSSignals.DoHNames = {"doh.example"}; },
       {"dns_signals"}},
      {"dns_signals.doh_cidrs", [](C& c) { c.DNSSignals.DoHCIDRs = {"192.0.2.0/24"}; },
       {"dns_signals"}},
  };
  C base = config::Default();
  base.Output.URL = "https://collector/";
  std::vector<std::string> covered;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.key);
    covered.emplace_back(k.key);
    C next = base;
    k.change(next);
    EXPECT_EQ(restartNeeded(base, next), k.want);
  }
  for (const std::string& key : config::KnownKeys()) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), key), covered.end())
        << key << ": applied at reload or listed for a restart? Add it above.";
  }
}

TEST_F(AgentTest, ReloadUnchangedChangedAndBroken) {
  Start("aggregate:\n  window_seconds: 3\n");
  const std::string h0 = store_->cfg()->Hash();
  {
    LogCapture log;
    Reload();
    EXPECT_EQ(log.text(), "tnw-ferrowatch: config reloaded (hash " + h0 + " -> " + h0 + ")\n");
  }
  auto st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].operation, "agent-startup");
  EXPECT_EQ(st[0].outcome, "success");
  EXPECT_EQ(st[0].event_config_hash, h0);
  EXPECT_EQ(st[0].message_text, "config reloaded (hash " + h0 + " -> " + h0 + ")");
  EXPECT_EQ(st[0].event_capture_modes, "");

  // New host name and restart-worthy changes.
  queue_.clear();
  {
    std::ofstream f(path_, std::ios::trunc);
    f << "host_name: renamed\noutput:\n  mode: stdout\ncapture:\n  flows:\n    enabled: false\n"
         "  dns:\n    interfaces: [lo]\naggregate:\n  window_seconds: 3\n";
  }
  std::string h1;
  {
    LogCapture log;
    Reload();
    h1 = store_->cfg()->Hash();
    EXPECT_NE(h1, h0);
    EXPECT_EQ(log.text(), "tnw-ferrowatch: config reloaded (hash " + h0 + " -> " + h1 +
                              "); these need a restart to take effect: capture.dns, "
                              "capture.flows.enabled\n");
  }
  st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].host_name, "renamed");
  EXPECT_EQ(st[0].event_config_hash, h1);

  // Broken file: the previous snapshot stays, the event tells why.
  queue_.clear();
  WriteConfig("aggregate:\n  window_seconds: 0\n");
  {
    LogCapture log;
    Reload();
    EXPECT_EQ(log.text(),
              "tnw-ferrowatch: reload FAILED, keeping the previous config: "
              "aggregate.window_seconds must be >= 1\n");
  }
  EXPECT_EQ(store_->cfg()->Hash(), h1);
  st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].operation, "application-error");
  EXPECT_EQ(st[0].outcome, "failure");
  EXPECT_EQ(st[0].host_name, "renamed");
  EXPECT_EQ(st[0].error_message, "aggregate.window_seconds must be >= 1");
  EXPECT_EQ(st[0].message_text, "config reload failed; continuing with the previous configuration");
  EXPECT_EQ(st[0].event_config_hash, "");

  // A deleted file fails the same way with the read error.
  queue_.clear();
  ::unlink(path_.c_str());
  {
    LogCapture log;
    Reload();
  }
  st = queue_.always();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].error_message.rfind("read config: ", 0), 0u) << st[0].error_message;
  EXPECT_EQ(store_->cfg()->Hash(), h1);
  status_->emitHeartbeat();
  EXPECT_EQ(queue_.always().back().event_config_hash, h1);
}

}  // namespace
}  // namespace agent
