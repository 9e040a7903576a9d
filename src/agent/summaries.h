// The end of an aggregation window: drains the aggregator and queues one
// summary event per row, every flow summary before any DNS summary.
//
// Threads: `flushAggregates` runs on the main thread only, while the
// handlers keep adding rows (the aggregator has its own mutex).
#pragma once

#include <string>

namespace agg {
class Aggregator;
}

namespace agent {

class ConfigStore;
class DnsEnrich;
class EventQueue;

class SummaryFlusher {
 public:
  // Everything passed by reference must outlive the flusher. `acct`: the
  // kernel reports byte counts, so flow summaries carry their sums.
  SummaryFlusher(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr,
                 std::string version, bool acct);

  // Ends the window and queues the summaries, following the current
  // snapshot: nothing happens while aggregation is off. `early`: forced by
  // full tables (counted as an overflow).
  void flushAggregates(bool early);

  // Names flow summaries and adds the resolver summaries after the window's
  // other summaries (see DnsEnrich), aggregation on or off; set before the
  // first flush, `e` outliving the flusher.
  void setEnrich(DnsEnrich* e) { enrich_ = e; }

 private:
  const ConfigStore& store_;
  EventQueue& out_;
  agg::Aggregator& aggr_;
  const std::string version_;
  const bool acct_;
  DnsEnrich* enrich_ = nullptr;
};

}  // namespace agent
