#include "agent/summaries.h"

#include <memory>
#include <utility>

#include "agent/config_store.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "agent/flow_names.h"
#include "agent/lookup_health.h"
#include "agg/aggregator.h"

namespace agent {

SummaryFlusher::SummaryFlusher(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr,
                               std::string version, bool acct)
    : store_(store), out_(out), aggr_(aggr), version_(std::move(version)), acct_(acct) {}

void SummaryFlusher::flushAggregates(bool early) {
  const std::shared_ptr<const config::Config> c = store_.cfg();
  const Origin origin{c->HostName, version_};
  const int64_t window = c->Aggregate.WindowSeconds;
  if (c->Aggregate.Enabled) {
    const agg::Drained rows = aggr_.Drain(early);
    // A full window holds more rows than one second's rate budget: rows the
    // budget refuses are counted as dropped and never built.
    for (const agg::FlowEntry& r : rows.flows) {
      if (!out_.Admit()) continue;
      auto e = FlowSummaryEvent(origin, r, window, acct_);
      if (names_) names_->nameFlow(*e, r.Key.SrcIP, r.Key.DstIP);
      out_.EnqueueAdmitted(std::move(e));
    }
    for (const agg::DNSEntry& r : rows.dns) {
      if (out_.Admit()) out_.EnqueueAdmitted(DNSSummaryEvent(origin, r, window));
    }
  }
  if (names_) names_->forgetOld();
  if (health_) {
    for (auto& e : health_->resolverSummaries(origin, window)) out_.Enqueue(std::move(e));
  }
}

}  // namespace agent
