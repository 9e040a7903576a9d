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
class FlowNames;
class LookupHealth;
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

  // Names flow summaries (and forgets old names at each window's end); adds
  // the resolver summaries after the window's other summaries, aggregation
  // on or off. Set before the first flush, each outliving the flusher.
  void setNames(FlowNames* n) { names_ = n; }
  void setHealth(LookupHealth* h) { health_ = h; }

 private:
  const ConfigStore& store_;
  EventQueue& out_;
  agg::Aggregator& aggr_;
  const std::string version_;
  const bool acct_;
  FlowNames* names_ = nullptr;
  LookupHealth* health_ = nullptr;
};

}  // namespace agent
