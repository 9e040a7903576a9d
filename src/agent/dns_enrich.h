// What the agent adds to its events from the DNS traffic it captures: the
// domain a connection went to (from the responses its client received), the
// round trip of each answered lookup and one health summary per (client,
// resolver) pair and window, and DNS messages carried over TCP port 53.
//
// Threads: onMessage and onSegment run on every capture read thread at once;
// emitFlow and nameFlow on the conntrack thread (nameFlow also on the main
// thread, for summaries); tick, resolverSummaries and releaseAll on the main
// thread. Each part guards itself; the object has no lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/dns_health.h"
#include "enrich/hold_queue.h"
#include "enrich/name_table.h"
#include "enrich/tcp_reassembler.h"
#include "event/event.h"

namespace capture {
struct Observation;
}
namespace config {
struct Config;
}
namespace dnsparse {
struct Message;
}
namespace flows {
struct Flow;
}
namespace net {
class IPAddr;
}

namespace agent {

class EventQueue;
struct Origin;

struct EnrichOptions {
  bool names = false;                // name flow events from DNS responses
  size_t namesMaxEntries = 100000;   // (client, address) pairs remembered
  bool health = false;               // round trips, unanswered queries, resolver summaries
  std::chrono::seconds healthTimeout{5};
  bool tcp = false;                  // DNS messages carried over TCP port 53
  // How long a new outbound connection's event waits for the response that
  // named its destination. The capture hands frames over a block at a time,
  // at most two 40 ms retire periods after the first one arrived, while
  // conntrack reports the connection at once.
  std::chrono::milliseconds hold{250};
  size_t holdCapacity = 512;
};

// The enrichment settings of a configuration record: every part off unless
// its setting turns it on.
EnrichOptions EnrichOptionsFor(const config::Config& c);

// True when any part is on (otherwise the agent builds no DnsEnrich at all).
inline bool AnyEnrichment(const EnrichOptions& o) { return o.names || o.health || o.tcp; }

class DnsEnrich {
 public:
  // `out` must outlive the object; held flow events are queued to it.
  DnsEnrich(const EnrichOptions& opts, EventQueue& out);
  DnsEnrich(const DnsEnrich&) = delete;
  DnsEnrich& operator=(const DnsEnrich&) = delete;

  const EnrichOptions& options() const { return opts_; }

  // One DNS message as it was captured, `m` its parse (the payload is read
  // again only for a response's answer section, and only when names are on).
  // Remembers the names a response gives its client (then releases the held
  // flow events it names), tracks a query, and returns the round trip in
  // microseconds of a response that answers a tracked query.
  std::optional<uint64_t> onMessage(const capture::Observation& o, const dnsparse::Message& m);

  // The same in two steps, for a handler with other work to do in between:
  // prepare makes the message's key and starts loading its place in the
  // pending-query table (usually out of cache); onMessage then uses both.
  // The key borrows the question from `m`; `nameHash` is the question's
  // base::NameHash, or zero to have it worked out.
  struct Prepared {
    enrich::QueryKey key;
    enrich::DnsHealth::Probe probe{};
  };
  Prepared prepare(const capture::Observation& o, const dnsparse::Message& m,
                   uint64_t nameHash) const;
  std::optional<uint64_t> onMessage(const capture::Observation& o, const dnsparse::Message& m,
                                    const Prepared& p);

  // One captured TCP segment: calls `deliver` with each DNS message it
  // completes, as an observation of that stream's direction (TCP, the
  // segment's receive time, the message without its length prefix).
  void onSegment(const capture::Observation& seg,
                 const std::function<void(const capture::Observation&)>& deliver);

  // Queues a flow event, named when the table knows its (source,
  // destination). The new event of an outbound connection whose name is not
  // known yet waits in the hold queue (as does any later event of a pair
  // that is waiting, so that none overtakes it) and is queued once named or
  // when its hold ends.
  void emitFlow(std::unique_ptr<event::Event> e, const flows::Flow& f);

  // Sets e.dns_domain when a name is known for (src, dst) now.
  void nameFlow(event::Event& e, const net::IPAddr& src, const net::IPAddr& dst);

  // Every second: held events whose hold ended, unanswered queries, idle TCP
  // streams.
  void tick();

  // At the end of an aggregation window: one "dns-resolver-summary" per
  // (client, resolver) pair with anything to report, and old names
  // forgotten.
  std::vector<std::unique_ptr<event::Event>> resolverSummaries(const Origin& o,
                                                               int64_t windowSec);

  // At shutdown: every held event now, named where possible.
  void releaseAll();

  size_t held() const { return hold_.Size(); }
  enrich::HoldQueueStats holdStats() const { return hold_.Stats(); }
  enrich::NameTableStats nameStats() const;
  enrich::DnsHealthStats healthStats() const;
  enrich::TcpReassemblerStats tcpStats() const;

 private:
  using Held = std::unique_ptr<event::Event>;
  void emitHeld(Held e, enrich::NameTable::Name name);

  const EnrichOptions opts_;
  EventQueue& out_;
  std::unique_ptr<enrich::NameTable> names_;
  enrich::HoldQueue<Held> hold_;
  std::unique_ptr<enrich::DnsHealth> health_;
  std::unique_ptr<enrich::TcpDnsReassembler> tcp_;
};

}  // namespace agent
