#include "agent/flow_handler.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/attribution.h"
#include "agent/config_store.h"
#include "output/peers.h"
#include "agent/dns_signals.h"
#include "agent/flow_names.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "agent/update_table.h"
#include "agg/aggregator.h"

namespace agent {
namespace {

// The aggregation key of a flow; it borrows from its arguments.
agg::FlowKeyRef rowKey(const flows::Flow& f, std::string_view proto, std::string_view dir,
                       const std::optional<attrib::Owner>& owner, std::string_view encrypted) {
  // The owner splits the row, so a summary says which service made it. The
  // key borrows its texts: the aggregator copies them only for a new row.
  return agg::FlowKeyRef{dir,
                         proto,
                         f.SrcIP,
                         f.DstIP,
                         f.DstPort,
                         owner ? std::string_view(owner->unit) : std::string_view(),
                         owner ? std::optional<uint32_t>(owner->uid) : std::nullopt,
                         encrypted};
}

}  // namespace

FlowHandler::FlowHandler(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr,
                         std::string version, bool acct, Attribution* attrib)
    : store_(store),
      out_(out),
      aggr_(aggr),
      version_(std::move(version)),
      acct_(acct),
      attrib_(attrib) {}

bool FlowHandler::passes(const config::Config& c, const flows::Flow& f) const {
  if (!c.WantProto(f.Proto)) return false;
  if (f.Outbound ? !c.Capture.Flows.Outbound : !c.Capture.Flows.Inbound) return false;
  // The destination is tested whatever the direction: for an inbound
  // connection that is this host's own service port.
  if (c.Excluded(f.DstIP, f.DstPort)) return false;
  // A collector named by host name: the addresses the sink connected to.
  if (peers_ != nullptr && c.Exclude.Self && peers_->Contains(f.DstIP, f.DstPort)) return false;
  return !event::ProtoName(f.Proto).empty();
}

void FlowHandler::onFlow(const flows::Flow& f) {
  // Counted before any filter: the heartbeat reports what the kernel handed
  // over, not what survived the configuration.
  flowSeen_.fetch_add(1, std::memory_order_relaxed);
  const ConfigSnapshot snap = store_.current();
  const config::Config& c = *snap;
  if (!passes(c, f)) return;
  const std::string_view proto = event::ProtoName(f.Proto);
  const std::string_view dir = f.Outbound ? "outbound" : "inbound";
  const std::optional<attrib::Owner> owner = attrib_ ? attrib_->onFlow(f) : std::nullopt;

  // A mark by port or address is known now; one by the name the client
  // looked up is set where the name is (EncryptedDNSMarks).
  const std::string_view encrypted = signals_ ? signals_->encryptedDNS(f.DstIP, f.DstPort) : "";
  // With updates on, a close whose bytes were partly reported already
  // carries only the rest; its totals go beside them.
  std::optional<UpdateTable::Reported> reported;
  if (updates_) {
    if (f.Kind == flows::FlowNew) {
      updates_->onNew(f, owner);
    } else if (f.Kind == flows::FlowClosed) {
      reported = updates_->onDestroy(f);
    }
  }
  uint64_t input = f.InputBytes;
  uint64_t output = f.OutputBytes;
  if (reported) {
    input = input >= reported->input ? input - reported->input : 0;
    output = output >= reported->output ? output - reported->output : 0;
  }

  const Origin origin{c.HostName, version_};
  if (!c.Aggregate.Enabled) {
    auto e = FlowEvent(origin, f, proto, dir, acct_);
    if (reported && acct_) {
      e->network_input_bytes = input;
      e->network_output_bytes = output;
      e->network_bytes = input + output;
      e->network_total_input_bytes = f.InputBytes;
      e->network_total_output_bytes = f.OutputBytes;
    }
    SetOwner(*e, owner);
    e->network_dns_encrypted = encrypted;
    emit(std::move(e), f);
    return;
  }
  const agg::FlowKeyRef key = rowKey(f, proto, dir, owner, encrypted);
  if (f.Kind == flows::FlowClosed) {
    (void)aggr_.AddFlow(key, input, output, f.Time);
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

void FlowHandler::onDumped(const flows::Flow& f) {
  if (!updates_) return;
  const ConfigSnapshot snap = store_.current();
  const config::Config& c = *snap;
  if (!passes(c, f)) return;
  std::optional<UpdateTable::Interim> d = updates_->onDumped(f, f.Time);
  if (!d) return;
  const std::string_view proto = event::ProtoName(f.Proto);
  const std::string_view dir = f.Outbound ? "outbound" : "inbound";
  // Marked as its connection's events are, so that its bytes join their row.
  const std::string_view encrypted = signals_ ? signals_->encryptedDNS(f.DstIP, f.DstPort) : "";
  const Origin origin{c.HostName, version_};
  if (!c.Aggregate.Enabled) {
    auto e = FlowEvent(origin, f, proto, dir, true);
    e->network_input_bytes = d->input;
    e->network_output_bytes = d->output;
    e->network_bytes = d->input + d->output;
    e->event_duration_ms = d->age.count();
    SetOwner(*e, d->owner);
    e->network_dns_encrypted = encrypted;
    // Named as its new event was, or now if a name is known: an update
    // follows its connection's lookup by a whole period, so nothing is
    // worth waiting for.
    if (names_) names_->nameConnection(*e, f);
    out_.Enqueue(std::move(e));
    return;
  }
  aggr_.AddBytes(rowKey(f, proto, dir, d->owner, encrypted), d->input, d->output, f.Time);
}

void FlowHandler::onArrival(const flows::Flow& f) {
  if (attrib_ == nullptr || f.Kind != flows::FlowNew) return;
  const ConfigSnapshot snap = store_.current();
  if (passes(*snap, f)) attrib_->early(f);
}

void FlowHandler::emit(std::unique_ptr<event::Event> e, const flows::Flow& f) {
  if (names_) {
    names_->emitFlow(std::move(e), f);
  } else {
    out_.Enqueue(std::move(e));
  }
}

}  // namespace agent
