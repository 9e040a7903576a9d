#include "agent/flow_handler.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/attribution.h"
#include "agent/config_store.h"
#include "agent/dns_signals.h"
#include "agent/flow_names.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "agg/aggregator.h"

namespace agent {

FlowHandler::FlowHandler(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr,
                         std::string version, bool acct, Attribution* attrib)
    : store_(store),
      out_(out),
      aggr_(aggr),
      version_(std::move(version)),
      acct_(acct),
      attrib_(attrib) {}

void FlowHandler::onFlow(const flows::Flow& f) {
  // Counted before any filter: the heartbeat reports what the kernel handed
  // over, not what survived the configuration.
  flowSeen_.fetch_add(1, std::memory_order_relaxed);
  const config::Config& c = store_.current();
  if (!c.WantProto(f.Proto)) return;
  if (f.Outbound ? !c.Capture.Flows.Outbound : !c.Capture.Flows.Inbound) return;
  // The destination is tested whatever the direction: for an inbound
  // connection that is this host's own service port.
  if (c.Excluded(f.DstIP, f.DstPort)) return;
  const std::string_view proto = event::ProtoName(f.Proto);
  if (proto.empty()) return;
  const std::string_view dir = f.Outbound ? "outbound" : "inbound";
  const std::optional<attrib::Owner> owner = attrib_ ? attrib_->onFlow(f) : std::nullopt;

  // A mark by port or address is known now; one by the name the client
  // looked up is set where the name is (EncryptedDNSMarks).
  const std::string_view encrypted = signals_ ? signals_->encryptedDNS(f.DstIP, f.DstPort) : "";

  const Origin origin{c.HostName, version_};
  if (!c.Aggregate.Enabled) {
    auto e = FlowEvent(origin, f, proto, dir, acct_);
    SetOwner(*e, owner);
    e->network_dns_encrypted = encrypted;
    emit(std::move(e), f);
    return;
  }
  // The owner splits the row, so a summary says which service made it. The
  // key borrows its texts: the aggregator copies them only for a new row.
  const agg::FlowKeyRef key{dir,
                            proto,
                            f.SrcIP,
                            f.DstIP,
                            f.DstPort,
                            owner ? std::string_view(owner->unit) : std::string_view(),
                            owner ? std::optional<uint32_t>(owner->uid) : std::nullopt,
                            encrypted};
  if (f.Kind == flows::FlowClosed) {
    (void)aggr_.AddFlow(key, f.InputBytes, f.OutputBytes, f.Time);
    return;
  }
  const bool newDst = aggr_.AddFlow(key, 0, 0, f.Time);
  if (newDst && c.Aggregate.DetailNewDestinations) {
    auto e = FlowEvent(origin, f, proto, dir, acct_);
    SetOwner(*e, owner);
    e->network_dns_encrypted = encrypted;
    emit(std::move(e), f);
  }
}

void FlowHandler::emit(std::unique_ptr<event::Event> e, const flows::Flow& f) {
  if (names_) {
    names_->emitFlow(std::move(e), f);
  } else {
    out_.Enqueue(std::move(e));
  }
}

}  // namespace agent
