#include "agent/dns_handler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "agent/attribution.h"
#include "agent/config_store.h"
#include "agent/dns_signals.h"
#include "agent/event_queue.h"
#include "agent/events.h"
#include "agent/flow_names.h"
#include "agent/lookup_health.h"
#include "agg/aggregator.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/hash.h"
#include "capture/decode.h"
#include "dnsparse/dnsparse.h"

namespace agent {

DNSHandler::DNSHandler(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr,
                       std::string version, Attribution* attrib)
    : store_(store), out_(out), aggr_(aggr), version_(std::move(version)), attrib_(attrib) {}

void DNSHandler::onDNS(const capture::Observation& o) {
  // Each read thread parses into its own message, whose buffers outlive the
  // call: a message whose row exists costs no allocation, and with
  // aggregation on no text is made for it at all (the row keeps numbers and
  // address bytes, spelled out when drained).
  thread_local dnsparse::Message m;
  if (!dnsparse::ParseInto(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()), m)) {
    parseErrs_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  dnsSeen_.fetch_add(1, std::memory_order_relaxed);
  // The querying client is the source of a query and the destination of a
  // response, so both halves of an exchange land on the same key.
  DNSEndpoints ends = m.Response ? DNSEndpoints{o.DstIP, o.DstPort, o.SrcIP, o.SrcPort}
                                 : DNSEndpoints{o.SrcIP, o.SrcPort, o.DstIP, o.DstPort};
  if (o.Proto == capture::kProtoTCP) ends.protocol = "TCP";
  const ConfigSnapshot snap = store_.current();
  const config::Config& c = *snap;
  // The agent's own lookups of a collector or NATS server named by host name.
  if (c.SelfLookup(m.Question)) return;
  const bool aggregate = c.Aggregate.Enabled;
  // The aggregator's hash of the name serves the pending-query table too,
  // which otherwise hashes the name itself.
  const base::NameHash nameHash = aggregate ? base::NameHash::Of(m.Question) : base::NameHash();
  // The pending-query table's place for this message starts loading first,
  // then the aggregator's: both are random reads, overlapped this way.
  std::optional<LookupHealth::Prepared> prepared;
  if (health_) prepared.emplace(health_->prepare(o, m, nameHash));
  const agg::DNSKeyRef key{ends.clientIP, m.Question, m.QType,
                           o.Proto == capture::kProtoTCP ? agg::DNSTransport::kTCP
                                                         : agg::DNSTransport::kUDP};
  // The row's place in the aggregator's index is usually out of cache: it
  // starts loading now, while the enrichment runs.
  size_t hash = 0;
  if (aggregate) {
    hash = agg::Aggregator::DNSHash(key, nameHash);
    aggr_.PrefetchDNS(hash);
  }
  // The kernel's receive time: a ring block hands a frame over up to two
  // retire periods after it arrived, so the handling time would sort a
  // lookup after the connection that used it. A frame read without a ring
  // carries none and is stamped now, as it is read at once.
  const event::Time now =
      o.Time.count() != 0
          ? event::Time(std::chrono::duration_cast<event::Clock::duration>(o.Time))
          : event::Clock::now();
  const std::optional<uint64_t> rtt =
      prepared ? health_->onMessage(o, m, *prepared) : std::nullopt;
  if (names_) names_->onResponse(o, m);
  // With signals and attribution both on, every message's owner is looked
  // up here once, for the signals' keys and the event alike.
  std::optional<attrib::Owner> owner;
  bool ownerLooked = false;
  if (signals_) {
    if (attrib_ && o.Proto == capture::kProtoUDP) {
      owner = attrib_->forQuery(ends.clientIP, ends.clientPort, ends.serverIP, ends.serverPort);
      ownerLooked = true;
    }
    signals_->onMessage(ends, m, now, owner ? &*owner : nullptr);
  }
  // The client subnet a message carries, read only for its event.
  thread_local std::string ecs;
  ecs.clear();
  if (signals_ && !aggregate) {
    signals_->clientSubnet(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()), m,
                           &ecs);
  }

  if (aggregate) {
    aggr_.AddDNS(key, hash,
                 agg::DNSValues{m.Answers.span(),
                                m.Response ? std::optional<uint8_t>(m.Rcode) : std::nullopt,
                                m.Flags},
                 now);
    return;
  }
  // Under a flood the rate limit refuses most events: asking first spares
  // a refused one its build and its owner lookup.
  if (!out_.Admit()) return;
  // A response is looked up too: the socket that asked usually still waits
  // for it, under the same tuple. Over TCP the connection's own flow
  // events name it.
  if (!ownerLooked && attrib_ && o.Proto == capture::kProtoUDP) {
    owner = attrib_->forQuery(ends.clientIP, ends.clientPort, ends.serverIP, ends.serverPort);
  }
  const Origin origin{c.HostName, version_};
  if (out_.TakesText() && ecs.empty()) {
    // The event's text written straight from the message into the queue's
    // storage: no Event, no allocation.
    thread_local DNSQueryWriter writer;
    out_.EnqueueAdmittedObject(writer.Prepare(origin, m, ends, now, rtt, owner));
    return;
  }
  auto e = DNSEvent(origin, m, ends, now);
  e->dns_rtt_us = rtt;
  SetOwner(*e, owner);
  e->dns_ecs = ecs;
  out_.EnqueueAdmitted(std::move(e));
}

}  // namespace agent
