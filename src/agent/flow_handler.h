// The flow handler: turns each conntrack flow record into one connection
// event or one aggregated count, after the configured filters.
//
// Threads: `onFlow` on the conntrack receive thread, `onArrival` on the
// watcher's reader, `onDumped` on the connection-update thread, `flowSeen`
// from any; it touches only atomics and thread-safe parts, so it takes no
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "event/event.h"
#include "flows/flow.h"

namespace output {
class ConnectedPeers;
}
namespace agg {
class Aggregator;
}
namespace config {
struct Config;
}

namespace agent {

class Attribution;
class ConfigStore;
class DNSSignals;
class FlowNames;
class EventQueue;
class UpdateTable;

class FlowHandler {
 public:
  // Everything passed by reference must outlive the handler. `acct`: the
  // kernel reports byte counts, so close events carry them. `attrib`, when
  // given (it must then outlive the handler too), names the owner of each
  // TCP and UDP flow that passes the filters.
  FlowHandler(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr, std::string version,
              bool acct, Attribution* attrib = nullptr);

  // Counts, filters, then aggregates or queues one event; reads the
  // configuration snapshot once.
  void onFlow(const flows::Flow& f);

  // For a new connection as the watcher takes it off the socket (its early
  // call, on the reader thread): when it will pass the filters, its owner
  // is looked up now, for onFlow to use.
  void onArrival(const flows::Flow& f);

  // Names flow events from the DNS responses seen (see FlowNames); set
  // before the first onFlow, `n` outliving the handler.
  void setNames(FlowNames* n) { names_ = n; }
  // Marks connections that carried encrypted DNS (by port or address), and
  // splits summary rows by that mark; set before the first onFlow.
  void setSignals(const DNSSignals* s) { signals_ = s; }
  // The destinations the sink has connected to, left out like the
  // collector's own address (exclude.self); set before the first onFlow.
  void setPeers(const output::ConnectedPeers* p) { peers_ = p; }

  // Reports long connections' bytes as they flow (see UpdateTable): new
  // connections that pass the filters are tracked, and the close of one
  // with interim records carries the remainder and its lifetime totals. Set
  // before the first onFlow, `t` outliving the handler.
  void setUpdates(UpdateTable* t) { updates_ = t; }

  // One live connection listed by a periodic table dump (kind FlowUpdate,
  // its totals so far in the byte fields): filtered exactly as its creation
  // was, then its growth since the last report becomes a
  // "network-connection-update" event, or bytes added to the window's flow
  // row without counting a record. Needs setUpdates.
  void onDumped(const flows::Flow& f);

  // Flow records handed over so far, filtered or not.
  uint64_t flowSeen() const { return flowSeen_.load(std::memory_order_relaxed); }

 private:
  // Queues a flow event, through flow naming when it is on.
  void emit(std::unique_ptr<event::Event> e, const flows::Flow& f);
  // Whether a record of `f` is reported under `c` at all.
  bool passes(const config::Config& c, const flows::Flow& f) const;

  const ConfigStore& store_;
  EventQueue& out_;
  agg::Aggregator& aggr_;
  const std::string version_;
  const bool acct_;
  Attribution* const attrib_;
  FlowNames* names_ = nullptr;
  const DNSSignals* signals_ = nullptr;
  const output::ConnectedPeers* peers_ = nullptr;
  UpdateTable* updates_ = nullptr;
  std::atomic<uint64_t> flowSeen_{0};
};

}  // namespace agent
