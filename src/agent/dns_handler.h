// The DNS handler: turns each captured DNS message (a UDP datagram or one
// rebuilt from a TCP/53 stream) into a query event or an aggregated count.
//
// Threads: `onDNS` on every capture read thread at once, counters read from
// any; it touches only atomics and thread-safe parts, so it takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/thread_counter.h"

namespace agg {
class Aggregator;
}
namespace capture {
struct Observation;
}
namespace dnsparse {
struct Message;
}

namespace agent {

class Attribution;
class ConfigStore;
class DNSSignals;
class EventQueue;
class FlowNames;
class LookupHealth;

// Both halves of an exchange are oriented towards the querying client.
class DNSHandler {
 public:
  // Everything passed by reference must outlive the handler. `attrib`, when
  // given (it must then outlive the handler too), names the socket that
  // sent each query of a "dns-query" event.
  DNSHandler(const ConfigStore& store, EventQueue& out, agg::Aggregator& aggr, std::string version,
             Attribution* attrib = nullptr);

  // Parses, counts, orients, then aggregates or queues one event; reads the
  // configuration snapshot once. A message looked at ahead is not parsed
  // again.
  void onDNS(const capture::Observation& o);
  // Parses a message a few frames before its onDNS, on the same thread, and
  // starts loading the places in the aggregator's index and the
  // pending-query table that its handling will read (DNSCapture::Run's
  // `ahead`). Counts nothing and changes nothing: onDNS of the same
  // observation does all that.
  void lookAhead(const capture::Observation& o);

  // What lookAhead keeps for onDNS (dns_handler.cc).
  struct Ahead;

  // Feeds every response's names to flow naming, and every message to lookup
  // health, whose round trips the events carry; set before the first onDNS,
  // each outliving the handler.
  void setNames(FlowNames* n) { names_ = n; }
  void setHealth(LookupHealth* h) { health_ = h; }
  // Feeds every message to the DNS signals; set before the first onDNS.
  void setSignals(DNSSignals* s) { signals_ = s; }

  // Messages parsed without error so far.
  uint64_t dnsSeen() const { return dnsSeen_.Load(); }
  // Payloads that did not parse as DNS; counted only, no event reports them.
  uint64_t parseErrs() const { return parseErrs_.Load(); }

 private:
  // Parses `o` into `a` and starts its early loads; hashes the message for
  // the aggregator when `aggregate`.
  void prepare(const capture::Observation& o, Ahead& a, bool aggregate);
  void handle(const capture::Observation& o, Ahead& a);

  const ConfigStore& store_;
  EventQueue& out_;
  agg::Aggregator& aggr_;
  const std::string version_;
  Attribution* const attrib_;
  FlowNames* names_ = nullptr;
  LookupHealth* health_ = nullptr;
  DNSSignals* signals_ = nullptr;
  // Added to once per message: a locked add there would wait for every
  // store before it.
  base::ThreadCounter dnsSeen_;
  base::ThreadCounter parseErrs_;
  // Whether the last message was aggregated: lookAhead's guess for the next.
  std::atomic<bool> aggregateHint_{true};
};

}  // namespace agent
