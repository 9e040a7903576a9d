#include "agent/status.h"

#include <memory>
#include <optional>
#include <utility>

#include "agent/attribution.h"
#include "agent/update_table.h"
#include "agent/config_store.h"
#include "agent/dns_handler.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "agent/flow_handler.h"
#include "agg/aggregator.h"
#include "base/log.h"
#include "output/nats_sink.h"
#include "output/writer.h"

namespace agent {

StatusEvents::StatusEvents(const ConfigStore& store, EventQueue& out, std::string version,
                           std::chrono::steady_clock::time_point started, const StatusSources& src)
    : store_(store), out_(out), version_(std::move(version)), started_(started), src_(src) {}

void StatusEvents::emitStartup(std::string_view modes, std::string_view outDesc) {
  const std::shared_ptr<const config::Config> c = store_.cfg();
  const std::string self = SelfExclusionText(*c);
  std::string interfaces, scope;
  StartupFacts facts;
  facts.configHash = c->Hash();
  facts.modes = modes;
  facts.outputDesc = outDesc;
  if (src_.flowW != nullptr) facts.acct = src_.acct;
  if (src_.dnsCap != nullptr) {
    interfaces = src_.dnsCap->Interfaces();
    scope = src_.dnsCap->Scope();
    facts.hasCapture = true;
    facts.interfaces = interfaces;
    facts.scope = scope;
  }
  facts.self = self;
  auto e = StartupEvent({c->HostName, version_}, event::Clock::now(), facts);
  std::string msg = e->message_text;
  out_.EnqueueAlways(std::move(e));
  base::Log(msg);
}

void StatusEvents::emitHeartbeat() {
  const std::shared_ptr<const config::Config> c = store_.cfg();
  const output::Stats& st = src_.stats;
  Counters n;
  n.uptimeSec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  n.configHash = c->Hash();
  n.flowsSeen = src_.flows.flowSeen();
  n.dnsSeen = src_.dns.dnsSeen();
  n.droppedPackets = src_.dnsCap != nullptr ? src_.dnsCap->Drops() : 0;
  if (src_.dnsTCPCap != nullptr) n.droppedPackets += src_.dnsTCPCap->Drops();
  n.enobufs = src_.flowW != nullptr ? src_.flowW->Enobufs() : 0;
  n.sent = st.Sent.load();
  n.spooled = st.Spooled.load();
  n.droppedOutput = st.DroppedQueue.load() + st.DroppedRate.load() + st.DroppedSpool.load() +
                    st.DroppedTooLong.load();
  n.aggOverflows = src_.aggr.Overflows();
  if (src_.flowW != nullptr) {
    const auto [ctNew, ctDestroy] = src_.flowW->Received();
    n.conntrack = Counters::Conntrack{src_.acct, ctNew, ctDestroy};
  }
  if (src_.attrib != nullptr) {
    const Attribution::Counts a = src_.attrib->counts();
    n.attrib = Counters::Attrib{a.lookups, a.hits, a.misses};
  }
  if (src_.updates != nullptr) {
    const UpdateTable::Counts u = src_.updates->counts();
    n.updates = Counters::Updates{u.dumps, u.entries, u.interim, u.refused, u.expired};
  }
  if (src_.nats != nullptr) {
    const output::NATSCounts nc = src_.nats->Counts();
    uint64_t errors = 0;
    for (uint64_t e : nc.errors) errors += e;
    n.nats = Counters::NATS{nc.published, nc.acked, nc.duplicates, errors, nc.reconnects};
  }
  out_.EnqueueAlways(HeartbeatEvent({c->HostName, version_}, event::Clock::now(), n));
}

}  // namespace agent
