#include "agent/enrich_metrics.h"

#include <string>
#include <utility>

#include "agent/flow_names.h"
#include "agent/lookup_health.h"
#include "capture/tcp_reassembler.h"

namespace agent {

using metrics::AddExtra;

void appendEnrichExtras(const FlowNames* names, const LookupHealth* health,
                        const capture::TCPDNSReassembler* tcp,
                        std::vector<metrics::Extra>& out) {
  using T = metrics::Extra::Type;
  if (names != nullptr) {
    const enrich::NameTableStats n = names->nameStats();
    // Every pair that went in and has not left by eviction or expiry.
    const uint64_t gone = n.Evicted + n.Expired;
    AddExtra(out, "enrich_names_entries", "(client, address) pairs the name table holds now.",
             T::kGauge, n.Inserted > gone ? n.Inserted - gone : 0);
    AddExtra(out, "enrich_names_evicted",
             "Live pairs dropped from the name table to stay within enrich.dns_names_max_entries.",
             T::kCounter, n.Evicted);
    const HoldQueueStats h = names->holdStats();
    AddExtra(out, "enrich_hold_events",
             "Connection events waiting for their destination's name now.", T::kGauge,
             names->held());
    AddExtra(out, "enrich_hold_refused",
             "Connection events sent without waiting for a name because the hold queue was full.",
             T::kCounter, h.Refused);
  }
  if (health != nullptr) {
    const enrich::DNSHealthStats h = health->stats();
    AddExtra(out, "dns_health_pending_queries", "Queries waiting for their response now.",
             T::kGauge, h.Pending);
    AddExtra(out, "dns_health_pairs", "(client, resolver) pairs tracked now.", T::kGauge, h.Pairs);
    AddExtra(out, "dns_health_refused", "Queries not tracked because a table was full, by table.",
             T::kCounter, h.PendingRefused, {{"table", "pending"}});
    AddExtra(out, "dns_health_refused", "Queries not tracked because a table was full, by table.",
             T::kCounter, h.PairsRefused, {{"table", "pairs"}});
  }
  if (tcp != nullptr) {
    const capture::TCPReassemblerStats t = tcp->Stats();
    AddExtra(out, "dns_tcp_streams", "DNS over TCP streams being reassembled now.", T::kGauge,
             t.Streams);
    AddExtra(out, "dns_tcp_streams_refused",
             "DNS over TCP streams not followed because the stream table was full.", T::kCounter,
             t.StreamsRefused);
  }
}

}  // namespace agent
