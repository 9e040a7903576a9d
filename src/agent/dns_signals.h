// DNS threat signals as the agent reports them: every DNS message goes to
// the signals' tables (with its local owner when attribution is on), each
// signals window ends in "dns-domain-summary" and "dns-client-summary"
// events, and a connection to an encrypted-DNS resolver gets its mark.
//
// Threads: onMessage on every capture read thread at once, encryptedDNS on
// the conntrack and main threads, summaries and appendExtras on the main
// thread; the tables guard themselves and the rest is read only.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/event_queue.h"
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

struct DNSEndpoints;
struct Origin;

class DNSSignals {
 public:
  // Loads the Public Suffix List; its error when the list is missing.
  [[nodiscard]] static base::Result<std::unique_ptr<DNSSignals>> Open(
      const config::DNSSignals& c, const std::string& listPath = signals::kPublicSuffixList);

  // One parsed message, oriented towards its client, seen at `t`.
  void onMessage(const DNSEndpoints& ends, const dnsparse::Message& m, event::Time t,
                 const attrib::Owner* owner);

  // The end of a signals window: the rows worth reporting, as events.
  std::vector<std::unique_ptr<event::Event>> summaries(const Origin& o);

  // "dot" for a connection to port 853, "doh" for one to an address of
  // dns_signals.doh_cidrs, else "".
  std::string_view encryptedDNS(const net::IPAddr& dst, uint16_t dstPort) const;
  // Whether the client looked `name` up as one of dns_signals.doh_names.
  bool isDoHName(std::string_view name) const;

  // The EDNS client subnet of a message into `text` ("198.51.100.0/24"),
  // left empty without one; a malformed OPT record is counted and ignored.
  void clientSubnet(std::span<const uint8_t> payload, const dnsparse::Message& m,
                    std::string* text);

  signals::Stats stats() const { return tables_.stats(); }
  void appendExtras(std::vector<metrics::Extra>& out) const;

 private:
  DNSSignals(std::unique_ptr<signals::RegisteredDomains> rd, const config::DNSSignals& c);

  const std::unique_ptr<signals::RegisteredDomains> rd_;
  const int64_t windowSec_;
  const std::vector<std::string> dohNames_;  // lower case
  const std::vector<net::Prefix> dohNets_;
  signals::Tables tables_;
  std::atomic<uint64_t> optMalformed_{0};
};

// The events of flows pass through on their way out, so that a connection
// named (now or once its name comes) as a DoH resolver is marked "doh"; the
// rest is handed on untouched. Thread-safe as the queue it wraps.
class EncryptedDNSMarks final : public EventQueue {
 public:
  EncryptedDNSMarks(const DNSSignals& s, EventQueue& next) : s_(s), next_(next) {}
  void Enqueue(std::unique_ptr<event::Event> e) override { next_.Enqueue(mark(std::move(e))); }
  void EnqueueAlways(std::unique_ptr<event::Event> e) override { next_.EnqueueAlways(std::move(e)); }
  bool Admit() override { return next_.Admit(); }
  void EnqueueAdmitted(std::unique_ptr<event::Event> e) override {
    next_.EnqueueAdmitted(mark(std::move(e)));
  }
  bool TakesText() const override { return next_.TakesText(); }
  void EnqueueAdmittedObject(const event::json::ObjectWriter& w) override {
    next_.EnqueueAdmittedObject(w);
  }

 private:
  std::unique_ptr<event::Event> mark(std::unique_ptr<event::Event> e) const;
  const DNSSignals& s_;
  EventQueue& next_;
};

// The thresholds of a configuration record.
signals::Thresholds ThresholdsFor(const config::DNSSignals& c);

}  // namespace agent
