#include "agent/run.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/writer_queue.h"
#include "agent/cli.h"
#include "agent/loop.h"
#include "agent/notify.h"
#include "agg/aggregator.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "capture/dns.h"
#include "config/config.h"
#include "flows/acct.h"
#include "flows/conntrack.h"
#include "output/http_sink.h"
#include "output/stdout_sink.h"
#include "output/writer.h"

namespace agent {
namespace {

// Both kernel sockets ask for this much receive buffer, to ride out bursts
// while the handlers are busy.
constexpr int kSocketBuffer = 4194304;

// The releases registered during start-up, run last-registered-first on
// every way out of run().
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() {
    while (!stack_.empty()) {
      std::function<void()> f = std::move(stack_.back());
      stack_.pop_back();
      f();
    }
  }
  void Add(std::function<void()> f) { stack_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> stack_;
};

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

base::Result<std::shared_ptr<output::Sink>> makeSink(const config::Config& cfg, bool dryRun) {
  if (dryRun || cfg.Output.Mode == "stdout") {
    return std::make_shared<output::StdoutSink>(1);
  }
  if (cfg.Output.Mode == "collector" || cfg.Output.Mode == "ingest") {
    output::TLSOptions tls;
    tls.CAFile = cfg.Output.CAFile;
    tls.Verify = cfg.Output.TLSVerify;
    auto sink = output::NewHTTPSink(cfg.Output.URL, cfg.Output.Token,
                                    std::chrono::seconds(cfg.Output.TimeoutSec), tls);
    if (!sink) return base::Fail(sink.error());
    base::Log(fmt::format("TLS: {}", tls.Mode()));
    return std::shared_ptr<output::Sink>(std::move(*sink));
  }
  return base::Fail(
      fmt::format("output mode {} is not implemented in this build", base::Quote(cfg.Output.Mode)));
}

enum Source { kStop, kWatchdog, kHeartbeat, kReload, kCheck, kWindow };

}  // namespace

base::Status run(const config::Config& loaded, const std::string& path, bool dryRun) {
  auto startCfg = std::make_shared<const config::Config>(loaded);

  // Everything the worker threads touch is declared before `releases`, so it
  // outlives the releases that end those threads.
  output::Stats stats;
  base::Result<std::shared_ptr<output::Sink>> sink = makeSink(*startCfg, dryRun);
  if (!sink) return base::Fail(sink.error());

  agg::Aggregator aggr(startCfg->Aggregate.MaxKeys,
                       std::chrono::seconds(startCfg->Aggregate.WindowSeconds));

  output::Options opts;
  opts.BatchSize = startCfg->Output.BatchSize;
  opts.BatchInterval = std::chrono::seconds(startCfg->Output.BatchSeconds);
  opts.QueueSize = startCfg->Limits.QueueSize;
  opts.MaxPerSecond = startCfg->Limits.MaxEventsPerSec;
  opts.SpoolDir = startCfg->Output.SpoolDir;
  opts.SpoolMaxBytes = startCfg->Output.SpoolMaxMB * 1048576;
  base::Result<std::unique_ptr<output::Writer>> writer = output::Writer::New(
      *sink, opts, stats, [](const base::Error& e) { base::Log("delivery: " + e.text()); });
  if (!writer) return base::Fail(writer.error());
  WriterQueue queue(**writer);
  Agent ag(startCfg, path, kVersion, stats, aggr, queue);

  std::unique_ptr<flows::Watcher> watcher;
  std::unique_ptr<WatcherView> watcherView;
  std::thread conntrackTask;
  std::unique_ptr<capture::DNSCapture> dnsCap;
  std::unique_ptr<CaptureView> captureView;
  std::vector<std::string> modes;
  // Room for all four timers up front: the releases keep pointers into it.
  std::vector<PeriodicTimer> timers;
  timers.reserve(4);

  Releases releases;
  {
    // Worker threads start with the stop and reload signals blocked, so that
    // once routing is installed only the main thread takes them.
    ScopedSignalBlock block;
    (*writer)->Start();
  }
  releases.Add([&] { (*writer)->Stop(); });

  if (startCfg->Capture.Flows.Enabled) {
    auto w = flows::Watcher::Open(kSocketBuffer);
    if (!w) return base::Fail(w.error());
    watcher = std::move(*w);
    releases.Add([&] {
      watcher->Close();  // makes Run return, which ends the conntrack task
      if (conntrackTask.joinable()) conntrackTask.join();
    });
    modes.emplace_back("flows");
    bool acct = false;
    base::Result<bool> on = flows::AcctEnabled();
    if (!on) {
      base::Log(fmt::format("could not read nf_conntrack_acct: {}", on.error().text()));
    } else {
      acct = *on;
      if (!acct) {
        for (const char* line : kAcctOffLines) base::Log(line);
      }
    }
    watcherView = std::make_unique<WatcherView>(*watcher);
    ag.setWatcher(watcherView.get(), acct);
    ScopedSignalBlock block;
    conntrackTask = std::thread([&ag, w = watcher.get()] {
      base::Status st = w->Run(true, true, [&ag](flows::Flow f) { ag.onFlow(f); });
      if (!st) base::Log(fmt::format("conntrack: {}", st.error().text()));
    });
  }

  if (startCfg->Capture.DNS.Enabled) {
    auto c = capture::OpenDNS(startCfg->Capture.DNS.Interfaces, startCfg->Capture.DNS.Scope,
                              kSocketBuffer);
    if (!c) return base::Fail(c.error());
    dnsCap = std::move(*c);
    releases.Add([&] { dnsCap->Close(); });
    modes.emplace_back("dns");
    base::Log(
        fmt::format("DNS capture: interfaces={} scope={}", dnsCap->Interfaces(), dnsCap->Scope()));
    captureView = std::make_unique<CaptureView>(*dnsCap);
    ag.setCapture(captureView.get());
    ScopedSignalBlock block;
    dnsCap->Run([&ag](capture::Observation o) { ag.onDNS(o); });
  }

  ag.emitStartup(base::Join(modes, ","), (*sink)->Describe());
  notifyReady();

  // From here on SIGINT, SIGTERM and SIGHUP are only queued; before this
  // point they still end the process the default way.
  auto stopQ = SignalQueue::Open({SIGINT, SIGTERM});
  if (!stopQ) return base::Fail(stopQ.error());
  auto reloadQ = SignalQueue::Open({SIGHUP});
  if (!reloadQ) return base::Fail(reloadQ.error());

  auto poller = Poller::Create();
  if (!poller) return base::Fail(poller.error());
  std::vector<std::pair<int, Source>> sources{{stopQ->fd(), kStop}, {reloadQ->fd(), kReload}};

  auto addTimer = [&](std::chrono::nanoseconds period, Source id) -> base::Status {
    auto t = PeriodicTimer::Start(period);
    if (!t) return base::Fail(t.error());
    timers.push_back(std::move(*t));
    PeriodicTimer* tp = &timers.back();
    releases.Add([tp] { tp->Stop(); });
    sources.emplace_back(tp->fd(), id);
    return {};
  };
  if (auto st = addTimer(std::chrono::seconds(startCfg->Aggregate.WindowSeconds), kWindow); !st) {
    return st;
  }
  if (auto st = addTimer(std::chrono::seconds(startCfg->HeartbeatSeconds), kHeartbeat); !st) {
    return st;
  }
  if (auto st = addTimer(std::chrono::seconds(1), kCheck); !st) return st;
  const std::chrono::nanoseconds wd = watchdogInterval();
  if (wd > std::chrono::nanoseconds(0)) {
    if (auto st = addTimer(wd, kWatchdog); !st) return st;
  }
  for (const auto& [fd, id] : sources) {
    if (auto st = poller->Add(fd, id); !st) return st;
  }

  // The fullness check follows the configuration the agent started with: the
  // tables were sized for it, and a reload does not rebuild them.
  const bool aggregateAtStart = startCfg->Aggregate.Enabled;
  for (;;) {
    const int ready = poller->Wait();
    switch (ready) {
      case kStop:
        if (stopQ->Take() == 0) break;
        base::Log("shutting down");
        ag.flushAggregates(false);
        ag.emitHeartbeat();
        return {};
      case kReload:
        if (reloadQ->Take() != 0) ag.reload();
        break;
      case kWatchdog:
        if (timers.back().Take()) notifyWatchdog();
        break;
      case kHeartbeat:
        if (timers[1].Take()) ag.emitHeartbeat();
        break;
      case kCheck:
        if (timers[2].Take() && aggregateAtStart && aggr.Full()) ag.flushAggregates(true);
        break;
      case kWindow:
        if (timers[0].Take()) ag.flushAggregates(false);
        break;
      default:
        break;  // interrupted wait
    }
  }
}

}  // namespace agent
