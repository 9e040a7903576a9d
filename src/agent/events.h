// The agent's event builders: one pure function per event kind, from plain
// values to a filled, stamped `event::Event`; and for the busiest kind, the
// values of the event package's writer that needs no Event.
//
// Threads: the builders have no state and no clock of their own (every
// instant is passed in), so any thread may call them; the handlers call them
// on their own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event/dns_query_json.h"
#include "event/event.h"
#include "event/json_write.h"
#include "net/ip.h"

namespace agg {
struct DNSEntry;
struct FlowEntry;
}  // namespace agg
namespace dnsparse {
struct Message;
}
namespace enrich {
struct ResolverSummary;
}
namespace flows {
struct Flow;
}
namespace attrib {
struct Owner;
}

namespace config {
struct Config;
}
namespace signals {
struct ClientRow;
struct DomainRow;
}

namespace agent {

// Who sends the event: the host name of the configuration snapshot the
// event belongs to and the program version.
struct Origin {
  std::string_view host;
  std::string_view version;
};

// "network-connection" for a new flow, "network-connection-close" for a
// closed one, "network-connection-update" for a live one a dump listed. `proto` and `dir` are the event texts ("TCP", "outbound");
// `acct` adds the byte counts of a closed connection.
std::unique_ptr<event::Event> FlowEvent(const Origin& o, const flows::Flow& f,
                                        std::string_view proto, std::string_view dir, bool acct);

// "network-flow-summary" for one drained flow row of a `windowSec` window;
// the row's owner, when its key has one, in `process_unit` and `process_uid`.
std::unique_ptr<event::Event> FlowSummaryEvent(const Origin& o, const agg::FlowEntry& row,
                                               int64_t windowSec, bool acct);

// The two ends of a DNS exchange, oriented so that the querying client is
// the source whichever way the message travelled.
struct DNSEndpoints {
  const net::IPAddr& clientIP;
  uint16_t clientPort;
  const net::IPAddr& serverIP;
  uint16_t serverPort;
  std::string_view protocol = "UDP";  // "TCP" for a message carried over TCP
};

// "dns-query" for one parsed message seen at `t`.
std::unique_ptr<event::Event> DNSEvent(const Origin& o, const dnsparse::Message& m,
                                       const DNSEndpoints& ends, event::Time t);

// Writes "dns-query" events' JSON objects straight from the parsed message
// through the event package's writer: byte for byte event::ToJSON of
// DNSEvent's Event with `rtt` in dns_rtt_us and `owner` set as SetOwner sets
// it, without building that Event.
//
// Threads: one writer per thread.
class DNSQueryWriter {
 public:
  DNSQueryWriter();

  // Takes one packet's values; the writer returned then writes its object.
  // The message, the endpoints and the owner must outlive that use.
  const event::json::ObjectWriter& Prepare(const Origin& o, const dnsparse::Message& m,
                                           const DNSEndpoints& ends, event::Time t,
                                           std::optional<uint64_t> rtt,
                                           const std::optional<attrib::Owner>& owner);

  // Prepare, then write into storage of the writer's own: the object, valid
  // until the next call.
  std::string_view Write(const Origin& o, const dnsparse::Message& m, const DNSEndpoints& ends,
                         event::Time t, std::optional<uint64_t> rtt,
                         const std::optional<attrib::Owner>& owner);

 private:
  void fill(const Origin& o, const dnsparse::Message& m, const DNSEndpoints& ends, event::Time t,
            std::optional<uint64_t> rtt, const std::optional<attrib::Owner>& owner);

  event::json::DNSQuery q_;
  std::string answers_;
  event::json::DNSQueryWriter w_;
};

// "dns-summary" for one drained DNS row of a `windowSec` window.
std::unique_ptr<event::Event> DNSSummaryEvent(const Origin& o, const agg::DNSEntry& row,
                                              int64_t windowSec);

// "dns-resolver-summary" for one (client, resolver) pair's `windowSec`
// window, ending at `t`: the pair in the source and destination addresses,
// the window's queries in event_count, the answered and unanswered counts,
// the answers by response code and, when any was answered, the round-trip
// minimum, median, 95th percentile and maximum.
// "dns-domain-summary" for one (client, registered domain) row of DNS
// signals, and "dns-client-summary" for one client row, of a `windowSec`
// window; the row's owner, when its key has one, in `process_unit` and
// `process_uid`.
std::unique_ptr<event::Event> DomainSummaryEvent(const Origin& o, const signals::DomainRow& r,
                                                 int64_t windowSec);
std::unique_ptr<event::Event> ClientSummaryEvent(const Origin& o, const signals::ClientRow& r,
                                                 int64_t windowSec);

std::unique_ptr<event::Event> ResolverSummaryEvent(const Origin& o,
                                                   const enrich::ResolverSummary& s,
                                                   event::Time t, int64_t windowSec);

// What the start-up event reports.
struct StartupFacts {
  std::string_view configHash;
  std::string_view modes;       // "flows", "dns" or "flows,dns"
  std::string_view outputDesc;  // the sink's description
  // The accounting switch; only when the watcher exists.
  std::optional<bool> acct;
  // The capture's interface list and scope; only when the capture exists.
  bool hasCapture = false;
  std::string_view interfaces;
  std::string_view scope;
  // What self-exclusion leaves out, as SelfExclusionText says it.
  std::string_view self;
};

// "agent-startup" at `t`; its message text is also the start-up log line.
std::unique_ptr<event::Event> StartupEvent(const Origin& o, event::Time t,
                                           const StartupFacts& facts);

// The start-up line's account of self-exclusion: "192.0.2.10:8443" for a
// collector given by address, "collector.example:8443 (each address as the
// sink connects)" for one given by name, "none" without either; in mode nats
// every server as host:port, joined by ",", with the same remark when one of
// them is a name.
std::string SelfExclusionText(const config::Config& c);

// Every counter the heartbeat reports, read at one moment.
struct Counters {
  int64_t uptimeSec = 0;
  std::string_view configHash;
  uint64_t flowsSeen = 0;
  uint64_t dnsSeen = 0;
  uint64_t droppedPackets = 0;
  uint64_t enobufs = 0;
  uint64_t sent = 0;
  uint64_t spooled = 0;
  uint64_t droppedOutput = 0;
  uint64_t aggOverflows = 0;
  // What only the watcher knows; absent without one.
  struct Conntrack {
    bool acct = false;
    uint64_t ctNew = 0;
    uint64_t ctDestroy = 0;
  };
  std::optional<Conntrack> conntrack;
  // Socket-owner lookups; absent while attribution is off.
  struct Attrib {
    uint64_t lookups = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
  };
  std::optional<Attrib> attrib;
  // Periodic connection updates; absent while they are off.
  struct Updates {
    uint64_t dumps = 0;
    uint64_t entries = 0;
    uint64_t emitted = 0;
    uint64_t refused = 0;
    uint64_t expired = 0;
  };
  std::optional<Updates> updates;
  // Publishing into a NATS stream; absent in every other output mode.
  struct NATS {
    uint64_t published = 0;
    uint64_t acked = 0;
    uint64_t duplicates = 0;
    uint64_t errors = 0;  // every cause together
    uint64_t reconnects = 0;
  };
  std::optional<NATS> nats;
};

// "agent-heartbeat" at `t`.
std::unique_ptr<event::Event> HeartbeatEvent(const Origin& o, event::Time t, const Counters& c);

// "agent-startup" again after a successful reload: the new hash and the
// reload's log message.
std::unique_ptr<event::Event> ReloadEvent(const Origin& o, event::Time t,
                                          std::string_view configHash, std::string message);

// "application-error" after a failed reload, with the load error's text.
std::unique_ptr<event::Event> ReloadErrorEvent(const Origin& o, event::Time t,
                                               std::string_view error);

}  // namespace agent
