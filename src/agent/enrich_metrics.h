// The enrichment tables' sizes, refusals and pending queries as metrics
// series, read through each part's own statistics only.
//
// Threads: the metrics endpoint's thread; the statistics guard themselves.
#pragma once

#include <vector>

#include "metrics/snapshot.h"

namespace capture {
class TCPDNSReassembler;
}

namespace agent {

class FlowNames;
class LookupHealth;

// Appends one series per figure of each part that is on (a null part is
// off): names on flows (the name table's entries and evictions, the hold
// queue's events and refusals), lookup health (pending queries, pairs,
// refusals by table) and DNS over TCP (streams, refusals).
void appendEnrichExtras(const FlowNames* names, const LookupHealth* health,
                        const capture::TCPDNSReassembler* tcp,
                        std::vector<metrics::Extra>& out);

}  // namespace agent
