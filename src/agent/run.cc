#include "agent/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/caps.h"
#include "agent/attribution.h"
#include "agent/cli.h"
#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/dns_signals.h"
#include "agent/events.h"
#include "agent/enrich_clock.h"
#include "agent/enrich_metrics.h"
#include "agent/flow_handler.h"
#include "agent/flow_names.h"
#include "agent/lookup_health.h"
#include "agent/loop.h"
#include "agent/notify.h"
#include "agent/sink.h"
#include "agent/status.h"
#include "agent/tracking.h"
#include "agent/summaries.h"
#include "agent/update_table.h"
#include "agent/updates.h"
#include "agent/writer_queue.h"
#include "agg/aggregator.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/thread.h"
#include "capture/dns.h"
#include "capture/tcp_reassembler.h"
#include "config/config.h"
#include "flows/acct.h"
#include "flows/conntrack.h"
#include "flows/dump.h"
#include "metrics/process.h"
#include "metrics/server.h"
#include "metrics/snapshot.h"
#include "output/http_sink.h"
#include "output/nats_sink.h"
#include "output/spool.h"
#include "output/peers.h"
#include "output/writer.h"

namespace agent {
namespace {

// The metrics page's count of token file changes the sink could not use,
// the same for every sink that reads one.
void AddTokenFileErrors(std::vector<metrics::Extra>& out, uint64_t errors) {
  metrics::AddExtra(out, "output_token_file_errors",
                    "Changes of output.token_file that could not be used (the previous token "
                    "stayed).",
                    metrics::Extra::Type::kCounter, errors);
}

// Both kernel sockets ask for this much receive buffer, to ride out bursts
// while the handlers are busy.
constexpr int kSocketBuffer = 4194304;

class CaptureView final : public CaptureInfo {
 public:
  explicit CaptureView(capture::DNSCapture& c) : c_(c) {}
  uint64_t Drops() override { return c_.Drops(); }
  std::string Interfaces() const override { return c_.Interfaces(); }
  std::string Scope() const override { return c_.Scope(); }

 private:
  capture::DNSCapture& c_;
};

class WatcherView final : public WatcherInfo {
 public:
  explicit WatcherView(flows::Watcher& w) : w_(w) {}
  uint64_t Enobufs() const override { return w_.Enobufs(); }
  std::pair<uint64_t, uint64_t> Received() const override {
    const flows::ReceivedCounts r = w_.Received();
    return {r.gotNew, r.gotDestroy};
  }

 private:
  flows::Watcher& w_;
};

// Logged verbatim when the kernel will not report byte counts: the fix has a
// trap (re-applying every sysctl file) that operators keep falling into.
constexpr const char* kAcctOffLines[] = {
    "WARNING: byte counters are OFF (nf_conntrack_acct=0).",
    "         Connection byte totals will be omitted from events.",
    "         To turn them on, run these two commands:",
    "             sysctl -w net.netfilter.nf_conntrack_acct=1",
    "             echo 'net.netfilter.nf_conntrack_acct = 1' > "
    "/etc/sysctl.d/60-tnw-ferrowatch.conf",
    "         DO NOT run 'sysctl --system'. It re-applies every sysctl file",
    "         on this host and will break Docker networking.",
};

// The NATS sink's counters as metrics series.
void appendNATSExtras(const output::NATSCounts& c, std::vector<metrics::Extra>& out) {
  const auto counter = [&out](const char* name, const char* help, uint64_t value,
                              std::vector<std::pair<std::string, std::string>> labels = {}) {
    metrics::AddExtra(out, name, help, metrics::Extra::Type::kCounter, value, std::move(labels));
  };
  counter("nats_published", "Messages handed to the NATS client for the stream.", c.published);
  counter("nats_acked", "Messages the stream acknowledged.", c.acked);
  counter("nats_duplicates", "Acknowledged messages the stream already held (same message id).",
          c.duplicates);
  for (size_t i = 0; i < output::kNATSErrors; i++) {
    counter("nats_publish_errors", "Messages that did not reach the stream, by cause.", c.errors[i],
            {{"cause", std::string(output::NATSErrorName(static_cast<output::NATSError>(i)))}});
  }
  counter("nats_disconnects", "Connections to a NATS server lost.", c.disconnects);
  counter("nats_reconnects", "Connections to a NATS server made again after a loss.",
          c.reconnects);
}

// A dry run keeps no spool: it must neither replay and delete the batches a
// production agent left for its collector nor add its own events to them.
// Standard output mode is the same case: the spool directory (by default the
// one a collector configuration uses) holds batches meant for the collector.
output::Options writerOptions(const config::Config& c, bool dryRun) {
  output::Options opts;
  opts.BatchSize = c.Output.BatchSize;
  opts.BatchInterval = std::chrono::seconds(c.Output.BatchSeconds);
  opts.QueueSize = c.Limits.QueueSize;
  opts.MaxPerSecond = c.Limits.MaxEventsPerSec;
  if (!dryRun && c.Output.mode != config::OutputMode::kStdout) opts.SpoolDir = c.Output.SpoolDir;
  opts.SpoolMaxBytes = c.Output.SpoolMaxMB * 1048576;
  // A NATS stream drops a repeat by its message id, made from the batch's:
  // exactly once needs them whatever output.batch_ids says.
  if (c.Output.BatchIDs || c.Output.mode == config::OutputMode::kNATS) {
    opts.BatchIDHost = c.HostName;
  }
  // The stdout sink takes one batch at a time.
  const bool http = !dryRun && (c.Output.mode == config::OutputMode::kCollector ||
                                c.Output.mode == config::OutputMode::kIngest);
  if (http) opts.MaxInFlight = static_cast<int>(c.Output.MaxInFlight);
  return opts;
}

// Both connection events, new and destroyed.
constexpr flows::Watcher::RunOptions kConntrackGroups{.NewEvents = true, .DestroyEvents = true};

// The conntrack task: the watcher's receive loop on a thread of its own,
// calling the flow handler. Ending the task closes the watcher, which makes
// the loop return, then joins the thread.
class ConntrackTask {
 public:
  ConntrackTask(flows::Watcher& w, FlowHandler& h)
      : w_(w), t_(base::StartWorker([&w, &h] {
          base::Status st = w.Run(kConntrackGroups,
                                  [&h](const flows::Flow& f) { h.onFlow(f); });
          if (!st) base::LogError(fmt::format("conntrack: {}", st.error().text()));
        })) {}
  // The thread is joined after this body, once Close has made Run return.
  ~ConntrackTask() { w_.Close(); }
  ConntrackTask(const ConntrackTask&) = delete;
  ConntrackTask& operator=(const ConntrackTask&) = delete;

 private:
  flows::Watcher& w_;
  std::jthread t_;
};

// The main loop's timers. Destroying one closes its descriptor, which stops
// it; the members go in the reverse of the order they are declared.
struct Timers {
  PeriodicTimer window;                   // the aggregation window ends
  PeriodicTimer heartbeat;                // a heartbeat is due
  PeriodicTimer check;                    // every second: are the tables full?
  std::optional<PeriodicTimer> watchdog;  // only under a service-manager watchdog
  std::optional<PeriodicTimer> signals;   // a DNS signals window ends
};

// The ready source a wait picked.
enum Source { kStop, kReload, kWindow, kHeartbeat, kCheck, kWatchdog, kFull, kSignals };

// The running agent. Members are declared in the order they depend on each
// other and are built in that order by `start`; the destructor thus releases
// them last-built-first on every way out: timers, capture (ends its read
// tasks), conntrack task (closes the watcher, ends its task), then the writer
// (delivers what is still queued). An orderly stop closes the capture and the
// watcher before the last flush and heartbeat, so that nothing they observed
// is left out of them.
class Service {
 public:
  Service(const config::Config& loaded, const std::string& path,
          const config::LoadOptions& opts)
      : startCfg_(std::make_shared<const config::Config>(loaded)),
        aggr_(startCfg_->Aggregate.MaxKeys,
              std::chrono::seconds(startCfg_->Aggregate.WindowSeconds)),
        store_(startCfg_, path, opts) {}
  // A start that failed half-way leaves sources running: they end here,
  // before the parts they call into (names on flows asks the captures for
  // their progress) go. After serve, nothing is left to do.
  ~Service() { stopSources(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every start-up step up to the main loop; the first error is returned as
  // it came.
  base::Status start(bool dryRun);
  // The main loop, until a stop signal.
  base::Status serve();

 private:
  // Closes the capture and the watcher, each after what it already took in
  // has reached the handlers, so that the last flush and heartbeat see every
  // observation.
  void stopSources();
  // Once a second until it has spoken: warns once when DNS traffic shows the
  // host is busy but the kernel tracks no connection for the watcher.
  void checkTracking();
  // The end of a DNS signals window: its summaries, under the rate limit.
  void flushSignals();
  void onWatchdogTick();
  // The heartbeat timer takes the period of the current snapshot, so that a
  // reload applies heartbeat_seconds instead of ignoring it.
  void followHeartbeatPeriod();
  // The counters as the metrics endpoint shows them; called on its thread.
  metrics::Snapshot metricsSnapshot() const;
  // Opens the watcher and reads the accounting switch.
  base::Status openFlows();
  // Opens the socket-owner lookups (after the watcher, whose local
  // addresses tell this host's DNS queries from others').
  base::Status openAttribution();
  // Opens the capture; its read tasks start later.
  base::Status openDNS();
  base::Status startLoop();

  // The configuration the agent started with: the timer periods and the
  // fullness check follow it whatever a reload brings, since the tables were
  // sized for it.
  const std::shared_ptr<const config::Config> startCfg_;
  // Base of the uptime: monotonic, so a clock step cannot make it jump.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  output::Stats stats_;
  // The destinations the sink connected to: declared before the sink, which
  // writes to it.
  output::ConnectedPeers peers_;
  std::shared_ptr<output::Sink> sink_;
  bool stdoutSink_ = false;  // batches go to standard output
  // sink_ when it publishes to NATS, for its counters; null otherwise.
  const output::NATSSink* nats_ = nullptr;
  agg::Aggregator aggr_;
  // Written by the adder that fills the tables, so the loop drains them at
  // once instead of at the next fullness check.
  std::optional<Wakeup> fullWake_;
  ConfigStore store_;
  std::unique_ptr<output::Writer> writer_;
  std::optional<WriterQueue> out_;
  // Names on flows and lookup health; each only when its setting asks.
  std::optional<FlowNames> names_;
  std::optional<LookupHealth> health_;
  // Tunnelling, generated domains and encrypted DNS; only with
  // dns_signals.enabled at start.
  std::unique_ptr<DNSSignals> dnsSignals_;
  std::optional<EncryptedDNSMarks> marks_;
  bool acct_ = false;
  bool subscribed_ = false;  // the watcher joined its groups
  // Socket-owner lookups; only when enrich.attribution is on at start.
  std::unique_ptr<Attribution> attribution_;
  std::optional<FlowHandler> flowHandler_;
  std::optional<DNSHandler> dnsHandler_;
  std::optional<SummaryFlusher> summaries_;
  std::vector<std::string> modes_;
  std::unique_ptr<flows::Watcher> flowW_;
  // The agent's own nftables table, when capture.flows.ensure_tracking asks.
  std::unique_ptr<TrackingTable> tracking_;
  bool trackingWarned_ = false;  // the "tracks no connections" warning was logged
  std::optional<WatcherView> watcherView_;
  std::optional<ConntrackTask> conntrack_;
  // Periodic connection updates, only when capture.flows.update_seconds is
  // on at start and the kernel counts bytes: the table of what was
  // reported, the dump socket until its thread starts, then the thread
  // (which stops before the handler and the watcher it calls).
  std::optional<UpdateTable> updateTable_;
  std::unique_ptr<flows::Dumper> dumper_;
  std::optional<ConnectionUpdates> updates_;
  std::unique_ptr<capture::DNSCapture> dnsCap_;
  // DNS over TCP port 53: the streams its segments are rebuilt from, then
  // the capture, whose handler hands each message to the DNS handler.
  std::optional<capture::TCPDNSReassembler> tcpStreams_;
  std::unique_ptr<capture::DNSCapture> dnsTCPCap_;
  std::optional<CaptureView> captureView_;
  std::optional<CaptureView> tcpCaptureView_;
  std::optional<StatusEvents> status_;
  // Only when metrics.listen is set; serves on a thread of its own.
  std::optional<metrics::Server> metrics_;
  std::optional<SignalRouting> signals_;
  std::optional<Poller> poller_;
  std::optional<Timers> timers_;
  // The writer's longest healthy round of work, from the start-up settings
  // it runs with.
  const std::chrono::seconds writerStuckAfter_ =
      writerStuckAfter(std::chrono::seconds(startCfg_->Output.TimeoutSec),
                       std::chrono::seconds(startCfg_->Output.BatchSeconds));
  bool writerStuckLogged_ = false;
};

base::Status Service::start(bool dryRun) {
  // Settings that are valid but deserve an operator's attention.
  for (const std::string& w : config::Warnings(*startCfg_)) base::LogWarning(w);

  base::Result<std::shared_ptr<output::Sink>> sink = makeSink(*startCfg_, dryRun, true);
  if (!sink) return base::Fail(sink.error());
  sink_ = std::move(*sink);
  // A collector named by host name is left out by the addresses the sink
  // reaches it on.
  sink_->SetPeers(&peers_);
  stdoutSink_ = dryRun || startCfg_->Output.mode == config::OutputMode::kStdout;
  nats_ = dynamic_cast<const output::NATSSink*>(sink_.get());

  auto wake = Wakeup::Create();
  if (!wake) return base::Fail(wake.error());
  fullWake_.emplace(std::move(*wake));
  aggr_.SetOnFull([w = &*fullWake_] { w->Wake(); });

  const output::Options opts = writerOptions(*startCfg_, dryRun);
  base::Result<std::unique_ptr<output::Writer>> writer =
      output::Writer::New(sink_, opts, stats_,
                          [](const base::Error& e) { base::LogWarning("delivery: " + e.text()); });
  if (!writer) return base::Fail(writer.error());
  writer_ = std::move(*writer);
  out_.emplace(*writer_);

  if (startCfg_->Capture.Flows.Enabled) {
    if (auto st = openFlows(); !st) return st;
  }
  if (startCfg_->Enrich.Attribution) {
    if (auto st = openAttribution(); !st) return st;
  }
  if (startCfg_->DNSSignals.Enabled) {
    auto s = DNSSignals::Open(startCfg_->DNSSignals);
    if (!s) return base::Fail(s.error());
    dnsSignals_ = std::move(*s);
    marks_.emplace(*dnsSignals_, *out_);
  }
  // Flow events and summaries pass the encrypted-DNS marks when signals
  // are on; everything else goes to the writer directly.
  EventQueue& flowOut = marks_ ? static_cast<EventQueue&>(*marks_) : *out_;
  flowHandler_.emplace(store_, flowOut, aggr_, kVersion, acct_, attribution_.get());
  if (!startCfg_->Exclude.selfName.empty() || !startCfg_->Exclude.natsServers.empty()) {
    flowHandler_->setPeers(&peers_);
  }
  if (updateTable_) flowHandler_->setUpdates(&*updateTable_);
  dnsHandler_.emplace(store_, *out_, aggr_, kVersion, attribution_.get());
  summaries_.emplace(store_, flowOut, aggr_, kVersion, acct_);
  if (dnsSignals_) {
    flowHandler_->setSignals(dnsSignals_.get());
    dnsHandler_->setSignals(dnsSignals_.get());
  }
  if (const auto o = FlowNamesOptionsFor(*startCfg_)) {
    names_.emplace(*o, flowOut);
    flowHandler_->setNames(&*names_);
    dnsHandler_->setNames(&*names_);
    summaries_->setNames(&*names_);
  }
  if (const auto o = LookupHealthOptionsFor(*startCfg_)) {
    health_.emplace(*o);
    dnsHandler_->setHealth(&*health_);
    summaries_->setHealth(&*health_);
  }
  if (startCfg_->Capture.DNS.Enabled) {
    if (auto st = openDNS(); !st) return st;
  }

  // The dump thread alone goes on needing CAP_NET_ADMIN: the kernel checks
  // it at every dump request. It starts before the rest are dropped and
  // keeps only that one.
  if (dumper_) {
    updates_.emplace(std::move(dumper_), *flowW_, *flowHandler_, *updateTable_,
                     std::chrono::seconds(startCfg_->Capture.Flows.UpdateSeconds));
  }
  // Every socket is open and the conntrack groups are joined: nothing the
  // agent does from here on needs a capability (a reload reopens nothing).
  // Dropped before any other worker thread exists, since each thread keeps
  // its own copy of the sets.
  if (auto st = DropCapabilities(); !st) return st;
  // Checked with the privileges the writer will have, so that a spool it
  // cannot use is a start-up error rather than a loss discovered later.
  if (auto st = output::CheckSpoolDir(opts.SpoolDir); !st) return st;

  // Every worker thread (the writer's, the hold release of names on flows,
  // the conntrack task, the capture's read tasks) starts with the stop and
  // reload signals blocked, so that once routing is installed only the main
  // thread takes them.
  if (names_ && (dnsCap_ || dnsTCPCap_)) {
    // A connection is named once both captures have handed over what they
    // received before it.
    names_->setProgress([u = dnsCap_.get(), t = dnsTCPCap_.get()](std::chrono::nanoseconds at) {
      return (u == nullptr || u->HandedOver(at)) && (t == nullptr || t->HandedOver(at));
    });
  }
  writer_->Start();
  if (names_) names_->Start();
  if (flowW_ && subscribed_) {
    // Short connections are gone before their turn in the handler: their
    // sockets are looked up as the kernel reports them.
    if (attribution_) {
      flowW_->setEarly([h = &*flowHandler_](const flows::Flow& f) { h->onArrival(f); });
    }
    conntrack_.emplace(*flowW_, *flowHandler_);
  }
  if (dnsCap_) {
    dnsCap_->Run([h = &*dnsHandler_](const capture::Observation& o) { h->onDNS(o); },
                 [h = &*dnsHandler_](const capture::Observation& o) { h->lookAhead(o); });
  }
  if (dnsTCPCap_) {
    dnsTCPCap_->Run(capture::DNSMessagesOf(
        *tcpStreams_, [h = &*dnsHandler_](const capture::Observation& o) { h->onDNS(o); }));
  }

  StatusSources src{stats_, aggr_, *flowHandler_, *dnsHandler_};
  if (watcherView_) src.flowW = &*watcherView_;
  src.acct = acct_;
  if (captureView_) src.dnsCap = &*captureView_;
  if (tcpCaptureView_) src.dnsTCPCap = &*tcpCaptureView_;
  src.attrib = attribution_.get();
  if (updateTable_) src.updates = &*updateTable_;
  src.nats = nats_;
  status_.emplace(store_, *out_, kVersion, started_, src);
  // Bound after the privileges are gone: its thread holds none, and a port
  // below 1024 needs one, so it is refused with the bind's error.
  if (!startCfg_->Metrics.Listen.empty()) {
    metrics_.emplace(startCfg_->Metrics.Listen, [this] { return metricsSnapshot(); });
    if (auto st = metrics_->Start(); !st) return st;
  }
  status_->emitStartup(base::Join(modes_, ","), sink_->Describe());
  return startLoop();
}

base::Status Service::openAttribution() {
  Attribution::LocalTest isLocal;
  if (flowW_) isLocal = [w = flowW_.get()](const net::IPAddr& a) { return w->isLocal(a); };
  auto a = Attribution::Open(std::move(isLocal));
  if (!a) return base::Fail(base::Wrap("attribution", a.error()));
  attribution_ = std::move(*a);
  if (attribution_->cgroupRoot().empty()) {
    base::LogWarning("WARNING: attribution: no cgroup v2 mount found; events name the uid only");
  } else {
    base::Log(fmt::format("attribution: units from the cgroup v2 mount at {}",
                          attribution_->cgroupRoot()));
  }
  return {};
}

base::Status Service::openFlows() {
  if (startCfg_->Capture.Flows.EnsureTracking) {
    auto t = TrackingTable::Create();
    if (!t) return base::Fail(t.error());
    tracking_ = std::move(*t);
    base::Log(std::string("connection tracking: nftables table inet ") + kTrackingTable +
              " ensures it in this network namespace");
  }
  flows::Watcher::Options wo;
  // Names on flows order connections against captured answers by time: the
  // watcher stamps each event as it arrives, not when its window ends.
  wo.ReadOnArrival = startCfg_->Enrich.DNSNames;
  auto w = flows::Watcher::Open(kSocketBuffer, wo);
  if (!w) return base::Fail(w.error());
  flowW_ = std::move(*w);
  modes_.emplace_back("flows");
  base::Result<bool> on = flows::AcctEnabled();
  if (!on) {
    base::LogWarning(fmt::format("could not read nf_conntrack_acct: {}", on.error().text()));
  } else {
    acct_ = *on;
    if (!acct_) {
      for (const char* line : kAcctOffLines) base::LogWarning(line);
    }
  }
  watcherView_.emplace(*flowW_);
  if (const int64_t period = startCfg_->Capture.Flows.UpdateSeconds; period > 0) {
    if (!acct_) {
      // Without byte counters there is nothing to report between a
      // connection's opening and its close.
      base::LogWarning(
          "WARNING: capture.flows.update_seconds is set, but byte counters are OFF "
          "(nf_conntrack_acct=0): no connection updates will be sent");
    } else {
      auto d = ConnectionUpdates::OpenDumper();
      if (!d) return base::Fail(d.error());
      dumper_ = std::move(*d);
      updateTable_.emplace(static_cast<size_t>(startCfg_->Capture.Flows.UpdateMaxEntries));
      base::Log(fmt::format("connection updates: every {}s, at most {} connections", period,
                            startCfg_->Capture.Flows.UpdateMaxEntries));
    }
  }
  // Joined here, while the main thread still holds CAP_NET_ADMIN; the task
  // that runs the watcher later holds nothing. A refusal ends flow events
  // only, as a failing task would.
  if (auto st = flowW_->Subscribe(kConntrackGroups); !st) {
    base::LogError(fmt::format("conntrack: {}", st.error().text()));
  } else {
    subscribed_ = true;
  }
  return {};
}

base::Status Service::openDNS() {
  const config::DNS& d = startCfg_->Capture.DNS;
  auto c = capture::OpenDNS(d.Interfaces, d.Scope, kSocketBuffer);
  if (!c) return base::Fail(c.error());
  dnsCap_ = std::move(*c);
  modes_.emplace_back("dns");
  base::Log(
      fmt::format("DNS capture: interfaces={} scope={}", dnsCap_->Interfaces(), dnsCap_->Scope()));
  // An interface read frame by frame because the kernel refused its ring.
  for (const std::string& note : dnsCap_->Notes()) base::Log(note);
  captureView_.emplace(*dnsCap_);
  if (d.TCP) {
    tcpStreams_.emplace();
    auto t = capture::OpenDNS(d.Interfaces, d.Scope, kSocketBuffer, capture::ReadMode::kRing,
                              capture::Transport::kTCP);
    if (!t) return base::Fail(t.error());
    dnsTCPCap_ = std::move(*t);
    tcpCaptureView_.emplace(*dnsTCPCap_);
    base::Log(fmt::format("DNS over TCP capture: interfaces={}", dnsTCPCap_->Interfaces()));
  }
  return {};
}

base::Status Service::startLoop() {
  // From here on SIGINT, SIGTERM and SIGHUP are only queued; before this
  // point they still end the process the default way. The service manager
  // hears of readiness only once they are.
  auto signals = RouteSignalsThenReady(notifyReady);
  if (!signals) return base::Fail(signals.error());
  signals_.emplace(std::move(*signals));

  auto poller = Poller::Create();
  if (!poller) return base::Fail(poller.error());
  poller_.emplace(std::move(*poller));

  auto window = PeriodicTimer::Start(std::chrono::seconds(startCfg_->Aggregate.WindowSeconds));
  if (!window) return base::Fail(window.error());
  auto heartbeat = PeriodicTimer::Start(std::chrono::seconds(startCfg_->HeartbeatSeconds));
  if (!heartbeat) return base::Fail(heartbeat.error());
  auto check = PeriodicTimer::Start(std::chrono::seconds(1));
  if (!check) return base::Fail(check.error());
  timers_.emplace(Timers{std::move(*window), std::move(*heartbeat), std::move(*check), {}, {}});
  if (const std::chrono::nanoseconds wd = watchdogInterval(); wd > std::chrono::nanoseconds(0)) {
    auto watchdog = PeriodicTimer::Start(wd);
    if (!watchdog) return base::Fail(watchdog.error());
    timers_->watchdog.emplace(std::move(*watchdog));
  }
  if (dnsSignals_) {
    auto t = PeriodicTimer::Start(std::chrono::seconds(startCfg_->DNSSignals.WindowSeconds));
    if (!t) return base::Fail(t.error());
    timers_->signals.emplace(std::move(*t));
  }

  std::vector<std::pair<int, Source>> sources{
      {signals_->stop.fd(), kStop},    {signals_->reload.fd(), kReload},
      {timers_->window.fd(), kWindow}, {timers_->heartbeat.fd(), kHeartbeat},
      {timers_->check.fd(), kCheck},   {fullWake_->fd(), kFull},
  };
  if (timers_->watchdog) sources.emplace_back(timers_->watchdog->fd(), kWatchdog);
  if (timers_->signals) sources.emplace_back(timers_->signals->fd(), kSignals);
  for (const auto& [fd, id] : sources) {
    if (auto st = poller_->Add(fd, id); !st) return st;
  }
  return {};
}

void Service::flushSignals() {
  if (!dnsSignals_) return;
  const std::shared_ptr<const config::Config> c = store_.cfg();
  const Origin origin{c->HostName, kVersion};
  for (auto& e : dnsSignals_->summaries(origin)) out_->Enqueue(std::move(e));
}

void Service::checkTracking() {
  if (trackingWarned_ || !flowW_ || !subscribed_ || tracking_ || !dnsHandler_) return;
  // DNS lookups are seen first: give the first connections time to arrive.
  if (std::chrono::steady_clock::now() - started_ < std::chrono::seconds(5)) return;
  const uint64_t dns = dnsHandler_->dnsSeen();
  const uint64_t ctNew = flowW_->Received().gotNew;
  if (dns == 0 || ctNew > 0) return;
  if (TrackingLooksOff(dns, ctNew, TrackedConnections())) {
    base::LogWarning(kTrackingOffWarning);
    trackingWarned_ = true;
  }
}

void Service::stopSources() {
  // Scrapes end first: they read the sources that close next.
  metrics_.reset();
  if (dnsCap_) dnsCap_->Close();
  if (dnsTCPCap_) dnsTCPCap_->Close();
  // No more interim bytes once the last window is about to be flushed.
  updates_.reset();
  conntrack_.reset();
  // Flow events still waiting for a name go out now, named where possible.
  if (names_) names_->releaseAll();
}

metrics::Snapshot Service::metricsSnapshot() const {
  metrics::Snapshot s;
  s.version = kVersion;
  s.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  s.flowsEmitted = flowHandler_->flowSeen();
  s.dnsEmitted = dnsHandler_->dnsSeen();
  s.droppedPackets = dnsCap_ ? dnsCap_->Drops() : 0;
  s.netlinkEnobufs = flowW_ ? flowW_->Enobufs() : 0;
  s.sent = stats_.Sent.load();
  s.spooled = stats_.Spooled.load();
  s.droppedOutput =
      stats_.DroppedQueue.load() + stats_.DroppedRate.load() + stats_.DroppedSpool.load() +
      stats_.DroppedTooLong.load();
  s.aggOverflows = aggr_.Overflows();
  if (flowW_) {
    const flows::ReceivedCounts r = flowW_->Received();
    s.conntrack = metrics::Snapshot::Conntrack{r.gotNew, r.gotDestroy};
  }
  s.parseErrors["dns"] = dnsHandler_->parseErrs();
  s.queueDepth = stats_.QueueDepth.load();
  s.spoolFiles = stats_.SpoolFiles.load();
  s.spoolBytes = stats_.SpoolBytes.load();
  const int64_t nowUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  if (const int64_t oldest = stats_.SpoolOldestUnixNanos.load(); oldest > 0 && s.spoolFiles > 0) {
    s.spoolOldestAgeSeconds = std::max<double>(0, static_cast<double>(nowUnix - oldest) / 1e9);
  }
  if (const int64_t last = stats_.LastDeliveryUnixNanos.load(); last > 0) {
    s.lastDeliverySeconds = static_cast<double>(last) / 1e9;
  }
  for (size_t i = 0; i < output::kFailureCauses; i++) {
    const std::string_view cause = output::FailureCauseName(static_cast<output::FailureCause>(i));
    s.deliveryFailures[std::string(cause)] = stats_.DeliveryFailures[i].load();
  }
  if (dnsCap_) {
    // Read together, so the total and the interfaces' counts agree.
    uint64_t total = 0;
    for (auto& [name, drops] : dnsCap_->DropsByInterface()) {
      s.kernelDrops[name] = drops;
      total += drops;
    }
    // The TCP/53 capture reads the same interfaces: its drops add to theirs.
    if (dnsTCPCap_) {
      for (auto& [name, drops] : dnsTCPCap_->DropsByInterface()) {
        s.kernelDrops[name] += drops;
        total += drops;
      }
    }
    s.droppedPackets = total;
  }
  const agg::Aggregator::RowCounts rows = aggr_.Rows();
  s.aggFlowRows = rows.flows;
  s.aggDNSRows = rows.dns;
  if (attribution_) attribution_->appendExtras(s.extras);
  appendEnrichExtras(names_ ? &*names_ : nullptr, health_ ? &*health_ : nullptr,
                     tcpStreams_ ? &*tcpStreams_ : nullptr, s.extras);
  s.stdoutSink = stdoutSink_;
  s.configHash = store_.cfg()->Hash();
  if (const ConfigStore::ReloadOutcome r = store_.lastReload(); r.unixNanos > 0) {
    s.lastReload = metrics::Snapshot::Reload{static_cast<double>(r.unixNanos) / 1e9, r.ok};
  }
  s.process = metrics::ReadProcess();
  if (dnsSignals_) dnsSignals_->appendExtras(s.extras);
  if (updates_) updates_->appendExtras(s.extras);
  if (startCfg_->Output.mode == config::OutputMode::kCollector ||
      startCfg_->Output.mode == config::OutputMode::kIngest) {
    metrics::AddExtra(s.extras, "output_retry_after_pauses",
                      "Refusals whose Retry-After held deliveries to the collector back.",
                      metrics::Extra::Type::kCounter, stats_.RetryAfterPauses.load());
    if (auto* http = dynamic_cast<const output::HTTPSink*>(sink_.get());
        http != nullptr && !startCfg_->Output.TokenFile.empty()) {
      AddTokenFileErrors(s.extras, http->TokenFileErrors());
    }
    if (startCfg_->Output.MaxInFlight > 1) {
      metrics::AddExtra(
          s.extras, "output_delivery_retries",
          "Batches sent again after a transient refusal, with several requests in flight.",
          metrics::Extra::Type::kCounter, stats_.DeliveryRetries.load());
    }
  }
  if (nats_) {
    appendNATSExtras(nats_->Counts(), s.extras);
    if (!startCfg_->Output.TokenFile.empty()) {
      AddTokenFileErrors(s.extras, nats_->TokenFileErrors());
    }
  }
  return s;
}

void Service::followHeartbeatPeriod() {
  const std::chrono::seconds period(store_.cfg()->HeartbeatSeconds);
  if (period == timers_->heartbeat.period()) return;
  if (auto st = timers_->heartbeat.Restart(period); !st) {
    base::LogWarning(fmt::format("heartbeat: keeping a period of {}s: {}",
                                 std::chrono::duration_cast<std::chrono::seconds>(
                                     timers_->heartbeat.period())
                                     .count(),
                                 st.error().text()));
  }
}

void Service::onWatchdogTick() {
  // A writer stuck in one round of work (a delivery that never returns, a
  // standard output nobody reads) withholds the ping, so the service manager
  // restarts the agent; logged once per stuck spell.
  const output::Clock::Mono last = writer_->LastProgress();
  if (writerProgressing(last, std::chrono::steady_clock::now(), writerStuckAfter_)) {
    writerStuckLogged_ = false;
    notifyWatchdog();
    return;
  }
  if (!writerStuckLogged_) {
    writerStuckLogged_ = true;
    base::LogWarning(fmt::format("watchdog: output writer made no progress for over {}s; "
                                 "withholding watchdog pings",
                                 writerStuckAfter_.count()));
  }
}

base::Status Service::serve() {
  for (;;) {
    switch (poller_->Wait()) {
      case kStop:
        if (signals_->stop.Take() == 0) break;
        base::Log("shutting down");
        stopSources();
        if (tracking_) {
          if (auto st = tracking_->Remove(); !st) base::LogWarning(st.error().text());
        }
        summaries_->flushAggregates(false);
        flushSignals();
        status_->emitHeartbeat();
        return {};
      case kReload:
        if (signals_->reload.Take() != 0) {
          store_.reload(kVersion, *out_);
          followHeartbeatPeriod();
          sink_->Reread();
        }
        break;
      case kWatchdog:
        if (timers_->watchdog->Take()) onWatchdogTick();
        break;
      case kHeartbeat:
        if (timers_->heartbeat.Take()) status_->emitHeartbeat();
        break;
      case kCheck:
        if (!timers_->check.Take()) break;
        if (health_) health_->tick();
        if (tcpStreams_) (void)tcpStreams_->Expire(TableNow());
        // The current snapshot's switch: aggregation turned on at reload
        // fills the tables like aggregation on from the start.
        if (store_.cfg()->Aggregate.Enabled && aggr_.Full()) summaries_->flushAggregates(true);
        checkTracking();
        break;
      case kFull:
        // The same rule as the once-a-second check, only without the wait.
        if (fullWake_->Take() && store_.cfg()->Aggregate.Enabled && aggr_.Full()) {
          summaries_->flushAggregates(true);
        }
        break;
      case kWindow:
        if (timers_->window.Take()) summaries_->flushAggregates(false);
        break;
      case kSignals:
        if (timers_->signals->Take()) flushSignals();
        break;
      default:
        break;  // interrupted wait
    }
  }
}

}  // namespace

base::Status run(const config::Config& loaded, const std::string& path, bool dryRun,
                 const config::LoadOptions& opts) {
  Service s(loaded, path, opts);
  if (auto st = s.start(dryRun); !st) return st;
  return s.serve();
}

}  // namespace agent
