#include "agent/flow_names.h"

#include <algorithm>
#include <span>
#include <utility>

#include "agent/enrich_clock.h"
#include "agent/event_queue.h"
#include "base/thread.h"
#include "capture/decode.h"
#include "config/config.h"
#include "dnsparse/answers.h"
#include "dnsparse/dnsparse.h"
#include "flows/flow.h"
#include "net/ip.h"

namespace agent {

std::optional<FlowNamesOptions> FlowNamesOptionsFor(const config::Config& c) {
  if (!c.Enrich.DNSNames) return std::nullopt;
  FlowNamesOptions o;
  o.maxEntries = static_cast<size_t>(std::max<int64_t>(0, c.Enrich.DNSNamesMaxEntries));
  return o;
}

FlowNames::FlowNames(const FlowNamesOptions& opts, EventQueue& out)
    : out_(out),
      names_(enrich::NameTableOptions{.MaxEntries = opts.maxEntries}),
      hold_(opts.holdCapacity, opts.hold),
      clockLag_(base::CoarseResolution()) {}

void FlowNames::Start() {
  if (!releaser_.joinable()) {
    releaser_ = base::StartWorker([this](std::stop_token stop) { releaseLoop(stop); });
  }
}

FlowNames::~FlowNames() {
  releaser_.request_stop();
  if (releaser_.joinable()) releaser_.join();
}

void FlowNames::releaseLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::optional<enrich::Time> next = hold_.NextDeadline();
    if (!next) {
      holdStarted_.wait(lock, stop, [this] { return hold_.NextDeadline().has_value(); });
      continue;
    }
    // Deadlines only grow (every hold lasts the same), so nothing that
    // arrives meanwhile is due sooner: sleep until this one, then release
    // with a time no earlier than it, since the precise clock has passed it.
    const auto at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next + clockLag_));
    if (holdStarted_.wait_until(lock, stop, at, [] { return false; })) continue;
    if (stop.stop_requested()) break;
    releaseLocked(std::max(TableNow(), *next));
  }
}

void FlowNames::emitHeld(Held e, enrich::NameTable::Name name) {
  if (name) e->dns_domain = std::move(*name);
  out_.Enqueue(std::move(e));
}

void FlowNames::releaseLocked(enrich::Time now) {
  (void)hold_.Release(names_, now, [this](Held e, enrich::NameTable::Name n) {
    emitHeld(std::move(e), std::move(n));
  });
}

void FlowNames::onResponse(const capture::Observation& o, const dnsparse::Message& m) {
  // Only the addresses of a response name anything; where the parser found
  // none, the chain walk finds none either.
  if (!m.Response || m.Answers.empty()) return;
  // Each capture thread walks into its own, reused between messages.
  thread_local dnsparse::Answers a;
  dnsparse::WalkAnswers(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()), m, a);
  if (a.Keys().empty()) return;
  const enrich::Time now = TableNow();
  // The client is the response's destination; its address converted in
  // place (see AddrKey).
  names_.Observe(enrich::AddrKey(o.DstIP), m.Question, a.Keys(), now);
  // The flows this response names go out now rather than at their hold's
  // end. A hold that begins just after this look sees the name itself.
  if (hold_.Size() != 0) {
    std::lock_guard lock(mu_);
    releaseLocked(now);
  }
}

void FlowNames::emitFlow(std::unique_ptr<event::Event> e, const flows::Flow& f) {
  const enrich::Time now = TableNow();
  // Only a new outbound connection can be waiting for a response this host
  // is about to hand over; any other event is not worth delaying.
  const bool mayHold = f.Kind == flows::FlowNew && f.Outbound;
  bool looked = false;
  if (hold_.Size() == 0) {
    // Nothing held, nor still on its way out: this event overtakes none.
    if (names_.Lookup(f.SrcIP, f.DstIP, now, &e->dns_domain) || !mayHold) {
      out_.Enqueue(std::move(e));
      return;
    }
    looked = true;
  }
  std::lock_guard lock(mu_);
  // Held events whose hold ended go first, so that order is kept.
  if (hold_.Size() != 0) releaseLocked(now);
  const bool wasEmpty = hold_.Size() == 0;
  if (!wasEmpty && hold_.Holding(f.SrcIP, f.DstIP)) {
    if (hold_.Hold(f.SrcIP, f.DstIP, std::move(e), now)) return;
    // Refused (queue full): go out at once, unnamed like the first would be.
    nameFlow(*e, f.SrcIP, f.DstIP);
    out_.Enqueue(std::move(e));
    return;
  }
  if (!looked && names_.Lookup(f.SrcIP, f.DstIP, now, &e->dns_domain)) {
    out_.Enqueue(std::move(e));
    return;
  }
  if (mayHold && hold_.Hold(f.SrcIP, f.DstIP, std::move(e), now)) {
    if (wasEmpty) holdStarted_.notify_one();
    return;
  }
  out_.Enqueue(std::move(e));
}

void FlowNames::nameFlow(event::Event& e, const net::IPAddr& src, const net::IPAddr& dst) {
  (void)names_.Lookup(src, dst, TableNow(), &e.dns_domain);
}

void FlowNames::forgetOld() { (void)names_.Expire(TableNow()); }

void FlowNames::releaseAll() {
  std::lock_guard lock(mu_);
  (void)hold_.ReleaseAll(names_, TableNow(), [this](Held e, enrich::NameTable::Name n) {
    emitHeld(std::move(e), std::move(n));
  });
}

HoldQueueStats FlowNames::holdStats() const {
  std::lock_guard lock(mu_);
  return hold_.Stats();
}

}  // namespace agent
