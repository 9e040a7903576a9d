// DNS threat signals as the agent reports them: every DNS message goes to
// the signals' tables (with its local owner when attribution is on), each
// signals window ends in "dns-domain-summary" and "dns-client-summary"
// events, and a connection to an encrypted-DNS resolver gets its mark.
//
// Threads: onMessage on every capture read thread at once, encryptedDNS on
// the conntrack and main threads, summaries and appendExtras on the main
// thread; the tables guard themselves and the rest is read only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "event/event.h"
#include "metrics/snapshot.h"
#include "signals/names.h"
#include "signals/tables.h"

namespace attrib {
struct Owner;
}
namespace dnsparse {
struct Message;
}

namespace agent {

struct DnsEndpoints;
struct Origin;

class DNSSignals {
 public:
  // Loads the Public Suffix List; its error when the list is missing.
  [[nodiscard]] static base::Result<std::unique_ptr<DNSSignals>> Open(
      const config::DNSSignals& c, const std::string& listPath = signals::kPublicSuffixList);

  // One parsed message, oriented towards its client, seen at `t`.
  void onMessage(const DnsEndpoints& ends, const dnsparse::Message& m, event::Time t,
                 const attrib::Owner* owner);

  // The end of a signals window: the rows worth reporting, as events.
  std::vector<std::unique_ptr<event::Event>> summaries(const Origin& o);

  // "dot" for a connection to port 853, "doh" for one to a resolver of the
  // DoH lists (by the name the client looked up, when known, or by
  // address), else "".
  std::string_view encryptedDNS(const net::IPAddr& dst, uint16_t dstPort,
                                std::string_view name) const;

  signals::Stats stats() const { return tables_.stats(); }
  void appendExtras(std::vector<metrics::Extra>& out) const;

 private:
  DNSSignals(std::unique_ptr<signals::RegisteredDomains> rd, const config::DNSSignals& c);

  const std::unique_ptr<signals::RegisteredDomains> rd_;
  const int64_t windowSec_;
  const std::vector<std::string> dohNames_;  // lower case
  const std::vector<net::Prefix> dohNets_;
  signals::Tables tables_;
};

// The thresholds of a configuration record.
signals::Thresholds ThresholdsFor(const config::DNSSignals& c);

}  // namespace agent
