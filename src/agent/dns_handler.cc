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
#include "capture/dns.h"
#include "dnsparse/dnsparse.h"

namespace agent {

DNSHandler::DNSHandler(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr,
                       std::string version, Attribution* attrib)
    : store_(store), out_(out), aggr_(aggr), version_(std::move(version)), attrib_(attrib) {}

// A message parsed a few frames early (lookAhead), with what its handling
// needs first: its hashes, and the places it will read in the aggregator's
// index and the pending-query table, already loading.
struct DNSHandler::Ahead {
  // The handler and the observation it was made for, to be recognised by:
  // the capture hands that same object, unchanged, to onDNS.
  const DNSHandler* owner = nullptr;
  const capture::Observation* obs = nullptr;
  const uint8_t* payload = nullptr;
  size_t size = 0;
  int64_t time = 0;
  bool parsed = false;
  bool hashed = false;  // nameHash and hash are set
  base::NameHash nameHash;
  size_t hash = 0;
  std::optional<LookupHealth::Prepared> prepared;
  dnsparse::Message m;

  bool of(const DNSHandler* h, const capture::Observation& o) const {
    return owner == h && obs == &o && payload == o.Payload.data() && size == o.Payload.size() &&
           time == o.Time.count();
  }
};

namespace {

// One per frame the capture looks at ahead, and one more, per read thread,
// taken in turn: a frame is looked at while the ones before it, looked at
// earlier, are still to be handled.
struct AheadSlots {
  DNSHandler::Ahead slot[capture::kAheadFrames + 1];
  unsigned next = 0;
  // A message handed without being looked at ahead.
  DNSHandler::Ahead now;
};

AheadSlots& aheadSlots() {
  thread_local AheadSlots p;
  return p;
}

agg::DNSKeyRef dnsKey(const capture::Observation& o, const dnsparse::Message& m) {
  // The querying client is the source of a query and the destination of a
  // response, so both halves of an exchange land on the same key.
  return agg::DNSKeyRef{m.Response ? o.DstIP : o.SrcIP, m.Question, m.QType,
                        o.Proto == capture::kProtoTCP ? agg::DNSTransport::kTCP
                                                      : agg::DNSTransport::kUDP};
}

}  // namespace

void DNSHandler::prepare(const capture::Observation& o, Ahead& a, bool aggregate) {
  a.owner = this;
  a.obs = &o;
  a.payload = o.Payload.data();
  a.size = o.Payload.size();
  a.time = o.Time.count();
  a.hashed = false;
  a.nameHash = base::NameHash();
  a.hash = 0;
  a.prepared.reset();
  // Each read thread parses into messages of its own, whose buffers outlive
  // the call: a message whose row exists costs no allocation, and with
  // aggregation on no text is made for it at all (the row keeps numbers and
  // address bytes, spelled out when drained).
  a.parsed = dnsparse::ParseInto(std::span<const uint8_t>(o.Payload.data(), o.Payload.size()),
                                 a.m)
                 .has_value();
  if (!a.parsed) return;
  // The aggregator's hash of the name serves the pending-query table too,
  // which otherwise hashes the name itself.
  if (aggregate) {
    a.nameHash = base::NameHash::Of(a.m.Question);
    a.hash = agg::Aggregator::DNSHash(dnsKey(o, a.m), a.nameHash);
    a.hashed = true;
  }
  // Both places are random reads, usually out of cache: the pending-query
  // table's starts loading first, then the aggregator's index slot.
  if (health_) {
    a.prepared.emplace(health_->prepare(o, a.m, a.nameHash));
  }
  if (a.hashed) aggr_.PrefetchDNS(a.hash);
}

void DNSHandler::lookAhead(const capture::Observation& o) {
  AheadSlots& p = aheadSlots();
  Ahead& a = p.slot[p.next];
  p.next = (p.next + 1) % (capture::kAheadFrames + 1);
  // Whether aggregation is on is the last message's answer: a reload in
  // between only makes one message's early loads useless, never wrong.
  prepare(o, a, aggregateHint_.load(std::memory_order_relaxed));
}

void DNSHandler::onDNS(const capture::Observation& o) {
  AheadSlots& p = aheadSlots();
  Ahead* a = nullptr;
  for (Ahead& s : p.slot) {
    if (s.of(this, o)) {
      a = &s;
      break;
    }
  }
  if (a == nullptr) {
    // Not looked at ahead (a TCP stream's message, or a frame read without
    // a ring): prepared now, into the thread's own slot.
    a = &p.now;
    prepare(o, *a, aggregateHint_.load(std::memory_order_relaxed));
  }
  // Taken once: the capture fills this observation again next.
  a->obs = nullptr;
  if (!a->parsed) {
    parseErrs_.Add();
    return;
  }
  handle(o, *a);
}

void DNSHandler::handle(const capture::Observation& o, Ahead& a) {
  const dnsparse::Message& m = a.m;
  dnsSeen_.Add();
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
  if (aggregateHint_.load(std::memory_order_relaxed) != aggregate) {
    aggregateHint_.store(aggregate, std::memory_order_relaxed);
  }
  const agg::DNSKeyRef key = dnsKey(o, m);
  // Prepared while aggregation was off, and on now (a reload in between).
  if (aggregate && !a.hashed) {
    a.nameHash = base::NameHash::Of(m.Question);
    a.hash = agg::Aggregator::DNSHash(key, a.nameHash);
    a.hashed = true;
  }
  if (health_ && !a.prepared) a.prepared.emplace(health_->prepare(o, m, a.nameHash));
  const LookupHealth::Prepared* prepared = a.prepared ? &*a.prepared : nullptr;
  const size_t hash = a.hash;
  // The kernel's receive time: a ring block hands a frame over up to two
  // retire periods after it arrived, so the handling time would sort a
  // lookup after the connection that used it. A frame read without a ring
  // carries none and is stamped now, as it is read at once.
  const event::Time now =
      o.Time.count() != 0
          ? event::Time(std::chrono::duration_cast<event::Clock::duration>(o.Time))
          : event::Clock::now();
  const std::optional<uint64_t> rtt =
      prepared != nullptr ? health_->onMessage(o, m, *prepared) : std::nullopt;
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
