// Lookup health: round trips, unanswered queries and one resolver summary
// per (client, resolver) pair and window, from every captured DNS message.
//
// Threads: prepare and onMessage on every capture thread at once; tick and
// resolverSummaries on the main thread. The table guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/hash.h"
#include "capture/decode.h"
#include "dnsparse/dnsparse.h"
#include "enrich/dns_health.h"
#include "event/event.h"

namespace config {
struct Config;
}

namespace agent {

struct Origin;

struct LookupHealthOptions {
  std::chrono::seconds Timeout{5};  // a query unanswered this long counts as unanswered
};

// The settings of a configuration record, or nothing when dns_health is off
// (the agent then builds no LookupHealth).
std::optional<LookupHealthOptions> LookupHealthOptionsFor(const config::Config& c);

class LookupHealth {
 public:
  explicit LookupHealth(const LookupHealthOptions& opts);
  LookupHealth(const LookupHealth&) = delete;
  LookupHealth& operator=(const LookupHealth&) = delete;

  // A message in two steps, for a handler with other work to do in between:
  // prepare makes the message's key and starts loading its place in the
  // pending-query table (usually out of cache); onMessage then tracks a
  // query, or matches a response and returns its round trip in microseconds.
  // The key borrows the question from `m`; `question` is its hash when the
  // handler has it (else the table works it out).
  struct Prepared {
    enrich::QueryKey key;
    enrich::DNSHealth::Probe probe{};
  };
  Prepared prepare(const capture::Observation& o, const dnsparse::Message& m,
                   base::NameHash question) const;
  std::optional<uint64_t> onMessage(const capture::Observation& o, const dnsparse::Message& m,
                                    const Prepared& p);
  // Both steps at once.
  std::optional<uint64_t> onMessage(const capture::Observation& o, const dnsparse::Message& m);

  // Every second: queries past their timeout count as unanswered.
  void tick();

  // At the end of an aggregation window: one "dns-resolver-summary" per
  // (client, resolver) pair with anything to report.
  std::vector<std::unique_ptr<event::Event>> resolverSummaries(const Origin& o,
                                                               int64_t windowSec);

  enrich::DNSHealthStats stats() const { return table_.Stats(); }

 private:
  enrich::DNSHealth table_;
};

}  // namespace agent
