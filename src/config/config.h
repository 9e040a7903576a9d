// The agent's configuration: one YAML file laid over built-in defaults,
// validated, with the derived exclusion filters filled in.
//
// `Load` builds a complete new `Config` per call; a record that leaves `Load`
// is finished and never written again, so any number of threads may read it
// (and call `Excluded`, `WantProto`, `SelfEndpoint`, `Hash`) without a lock.
// The agent shares it as std::shared_ptr<const Config> and swaps it whole on
// reload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/ip.h"

namespace config {

// Default location of the configuration file (the -config switch).
inline constexpr std::string_view kDefaultPath = "/etc/tarnwick/ferrowatch.yaml";

// Upper bounds of the whole-number settings (finalise refuses a value past
// one with "<key> must be <= <bound>"). Settings where 0 or less means "no
// limit" or "the default" accept values down to the negated bound.
inline constexpr int64_t kMaxWindowSeconds = 86400;      // aggregate.window_seconds
inline constexpr int64_t kMaxKeys = 10'000'000;          // aggregate.max_keys
inline constexpr int64_t kMaxBatchSize = 100'000;        // output.batch_size
inline constexpr int64_t kMaxBatchSeconds = 3600;        // output.batch_seconds
inline constexpr int64_t kMaxHeartbeatSeconds = 86400;   // heartbeat_seconds
inline constexpr int64_t kMaxTimeoutSeconds = 3600;      // output.timeout_seconds (both ways)
inline constexpr int64_t kMaxSpoolMB = 1'048'576;        // output.spool_max_mb (both ways)
inline constexpr int64_t kMaxEventsPerSec = 10'000'000;  // limits.max_events_per_sec (both ways)
inline constexpr int64_t kMaxQueueSize = 1'000'000;      // limits.queue_size (both ways)
inline constexpr int64_t kMaxDNSNames = 10'000'000;      // enrich.dns_names_max_entries
inline constexpr int64_t kMaxSignalCount = 10'000'000;   // dns_signals thresholds
inline constexpr int64_t kMaxSignalTopRows = 1000;       // dns_signals.top_rows
// dns_signals.max_keys: a busy row holds a 4 KiB sketch, so a million rows
// are already 4 GiB at worst.
inline constexpr int64_t kMaxSignalKeys = 1'000'000;
// capture.flows.update_seconds when on (0 is off), and update_max_entries.
inline constexpr int64_t kMinUpdateSeconds = 10;
inline constexpr int64_t kMaxUpdateSeconds = 3600;
inline constexpr int64_t kMaxUpdateEntries = 10'000'000;
inline constexpr int64_t kMaxDNSTimeoutSeconds = 300;    // dns_health.timeout_seconds

// The protocol classes capture.flows.protocols can name; ICMP covers ICMP
// and ICMPv6.
enum class Protocol : uint8_t { kTCP, kUDP, kICMP };

// capture.flows: connection watching through conntrack. The last field is
// derived by Load and cannot be set from the file.
struct Flows {
  bool Enabled = true;                               // enabled
  bool Outbound = true;                              // outbound
  bool Inbound = false;                              // inbound
  std::vector<std::string> Protocols{"tcp", "udp"};  // protocols (any letter case)
  bool EnsureTracking = false;                       // ensure_tracking: the agent's own nftables table
  // Period of the whole-table reads that report long connections' bytes as
  // they flow; 0 turns them off.
  int64_t UpdateSeconds = 0;            // update_seconds
  int64_t UpdateMaxEntries = 200'000;  // update_max_entries

  // `Protocols` as a set: bit (1 << Protocol) per class selected.
  uint8_t protocolSet = 0;
};

// capture.dns: DNS capture on packet sockets.
struct DNS {
  bool Enabled = true;                          // enabled
  std::vector<std::string> Interfaces{"auto"};  // interfaces
  std::string Scope = "host";                   // scope: "host" or "all" once finished
  bool TCP = false;                             // tcp: also DNS over TCP port 53
};

// capture
struct Capture {
  config::Flows Flows;  // flows
  config::DNS DNS;      // dns
};

// aggregate: windowed summaries.
struct Aggregate {
  bool Enabled = true;                // enabled
  int64_t WindowSeconds = 30;         // window_seconds
  int64_t MaxKeys = 20000;            // max_keys
  bool DetailNewDestinations = true;  // detail_new_destinations
};

// exclude: destinations whose connections are dropped. The last three fields
// are derived by Load and cannot be set from the file.
struct Exclude {
  std::vector<std::string> CIDRs{"127.0.0.0/8", "::1/128"};  // cidrs
  std::vector<uint16_t> DstPorts;                            // dst_ports
  bool Self = true;                                          // self

  std::vector<net::Prefix> nets;    // CIDRs parsed and masked, same order
  std::optional<net::IPAddr> self;  // collector address when output.url names one, unmapped
  uint16_t selfPort = 0;            // collector port; 0 when no self-exclusion was derived
  // The collector's host name, lower case, when output.url names it by name:
  // the addresses the sink connects to are then excluded as it connects, and
  // DNS messages about the name itself are the agent's own lookups.
  std::string selfName;
  // Mode nats: every server of output.nats.servers as host:port (a name
  // lower case, IPv6 in brackets), and the names among them, lower case. The
  // sink reports the addresses it may connect to; lookups of these names are
  // the agent's own.
  std::vector<std::string> natsServers;
  std::vector<std::string> natsNames;
};

// The parts of output.url that self-exclusion needs: scheme as written, host
// without IPv6 brackets, port text (empty when the URL has none).
struct URLParts {
  std::string Scheme;
  std::string Host;
  std::string Port;
};

// Where batches go, from output.mode.
enum class OutputMode : uint8_t { kCollector, kIngest, kSyslog, kStdout, kNATS };

// output.syslog: how mode syslog reaches its receiver. The last two fields
// are derived by Load.
struct OutputSyslog {
  std::string Transport = "tcp";    // transport: tcp|tls|relp|udp
  std::string Facility = "daemon";  // facility: a syslog facility name

  int facility = 3;  // `Facility` as its number once validated
  // output.url split into host (IPv6 without brackets) and port, once
  // validated in mode syslog.
  URLParts address;
};

// output: where batches of events go. The last field is derived by Load.
// output.nats: the JetStream stream that mode nats publishes into.
struct OutputNATS {
  std::vector<std::string> Servers;   // servers: nats:// or tls:// URLs
  std::string Subject = "ferrowatch";  // subject: prefix of every subject
  std::string Stream;                  // stream: must exist and take the subjects
  std::string CredsFile;               // creds_file: user credentials, optional
};

struct Output {
  std::string Mode = "collector";  // mode: collector|ingest|syslog|stdout|nats
  std::string URL;                 // url
  std::string Token;               // token
  std::string CAFile;              // ca_file
  bool TLSVerify = true;           // tls_verify
  int64_t BatchSize = 500;         // batch_size
  int64_t BatchSeconds = 5;        // batch_seconds (>= 1 once finished)
  int64_t TimeoutSec = 15;         // timeout_seconds
  std::string SpoolDir = "/var/lib/tarnwick/ferrowatch/spool";  // spool_dir
  int64_t SpoolMaxMB = 100;                                     // spool_max_mb (MiB)
  OutputSyslog Syslog;                                          // syslog
  std::string Compression = "none";  // compression: none|gzip|zstd
  bool BatchIDs = false;             // batch_ids: an Idempotency-Key per batch
  std::string ClientCert;            // client_cert: PEM certificate shown to the collector
  std::string ClientKey;             // client_key: its PEM key, readable by the owner only
  std::string TokenFile;             // token_file: the token read from this file instead
  std::string Body = "array";        // body: array|ndjson
  int64_t MaxInFlight = 1;           // max_in_flight: requests at once (1 to 16)
  OutputNATS NATS;                                              // nats

  OutputMode mode = OutputMode::kCollector;  // `Mode` once validated
};

// enrich: what the agent adds to events from what it has seen.
struct Enrich {
  bool DNSNames = false;               // dns_names: destination names from DNS answers
  int64_t DNSNamesMaxEntries = 100000;  // dns_names_max_entries
  bool Attribution = false;            // attribution: the local process behind a connection
};

// dns_health: lookup latency and unanswered queries per client and resolver.
struct DNSHealth {
  bool Enabled = false;        // enabled
  int64_t TimeoutSeconds = 5;  // timeout_seconds: a query unanswered this long counts as lost
};

// dns_signals: tunnelling, generated domains and encrypted DNS computed on
// the host. The last field is derived by Load.
struct DNSSignals {
  bool Enabled = false;             // enabled
  int64_t WindowSeconds = 300;      // window_seconds
  int64_t MinQueries = 25;          // min_queries: per client and registered domain
  int64_t MinDistinctNames = 15;    // min_distinct_names
  int64_t LongLabel = 30;           // long_label: bytes of a label that make a name long
  int64_t RandomEntropyMilli = 4000;  // random_entropy_milli: thousandths of a bit a byte
  int64_t NXDomainDomains = 25;     // nxdomain_domains: per client
  int64_t TopRows = 20;             // top_rows
  int64_t MaxKeys = 10000;          // max_keys
  std::vector<std::string> DoHNames{  // doh_names
      "dns.google",           "dns.google.com",         "cloudflare-dns.com",
      "mozilla.cloudflare-dns.com", "chrome.cloudflare-dns.com", "one.one.one.one",
      "1dot1dot1dot1.cloudflare-dns.com", "security.cloudflare-dns.com",
      "family.cloudflare-dns.com", "dns.quad9.net",  "dns9.quad9.net", "dns10.quad9.net",
      "dns11.quad9.net",      "doh.opendns.com",        "doh.familyshield.opendns.com",
      "dns.nextdns.io",       "doh.cleanbrowsing.org",  "dns.adguard-dns.com",
      "dns.adguard.com",      "doh.mullvad.net",        "dns.alidns.com",
      "doh.pub",              "dns.controld.com"};
  std::vector<std::string> DoHCIDRs;  // doh_cidrs

  std::vector<net::Prefix> dohNets;  // DoHCIDRs parsed and masked, same order
};

// metrics: the agent's own counters over HTTP.
struct Metrics {
  std::string Listen;  // listen: host:port, empty for off
};

// limits: the writer's rate limit and queue.
struct Limits {
  int64_t MaxEventsPerSec = 5000;  // max_events_per_sec
  int64_t QueueSize = 50000;       // queue_size
};


struct Config {
  std::string HostName;           // host_name (system host name if empty)
  config::Capture Capture;        // capture
  config::Aggregate Aggregate;    // aggregate
  config::Exclude Exclude;        // exclude
  config::Output Output;          // output
  config::Limits Limits;          // limits
  int64_t HeartbeatSeconds = 60;  // heartbeat_seconds
  config::Enrich Enrich;          // enrich
  config::DNSHealth DNSHealth;    // dns_health
  config::Metrics Metrics;        // metrics
  config::DNSSignals DNSSignals;  // dns_signals

  std::string hash;  // first 12 hex characters of SHA-256 over the file's bytes

  // The content hash of the file this record was loaded from (12 lower-case
  // hex characters; empty for a record that did not come from Load).
  const std::string& Hash() const { return hash; }

  // True when a connection to addr:port is to be dropped: addr (unmapped from
  // IPv4-mapped IPv6) inside one of `nets`, port in exclude.dst_ports, or the
  // pair equal to the collector's own endpoint. Lock-free, allocation-free.
  bool Excluded(const net::IPAddr& addr, uint16_t port) const;

  // True when capture.flows.protocols selects the IP protocol number
  // (1 and 58 are both "icmp", 6 "tcp", 17 "udp"; anything else is false).
  // One bit test against the set computed at load.
  bool WantProto(uint8_t proto) const;

  // The excluded collector endpoint: the address text ("" when none is known)
  // and the port (0 when no self-exclusion was derived).
  std::pair<std::string, uint16_t> SelfEndpoint() const;

  // True when a DNS question is the agent's own lookup of its destination:
  // with exclude.self, the collector's host name or a NATS server's, letter
  // case aside.
  bool SelfLookup(std::string_view question) const;

  // Applies the validation rules in order and fills in the derived fields.
  // Returns the first broken rule's message, unprefixed. Load calls it once.
  [[nodiscard]] base::Status finalise();

  // Sets Exclude.self and Exclude.selfPort from the parsed collector URL;
  // fails with "output.url has an unparseable port %q" when the port does not
  // fit 16 bits. A host given by name leaves `self` empty without an error.
  [[nodiscard]] base::Status deriveSelfExclusion(const URLParts& url);
};

// What a finished record allows but an operator should hear about at start,
// one log line each (with "WARNING" in the text): today a token that would
// travel in clear text, over http:// to a host other than the loopback.
// Never shows the token.
std::vector<std::string> Warnings(const Config& c);

// The number of a syslog facility name ("daemon" 3, "local7" 23), or -1.
int SyslogFacility(std::string_view name);

// Parses a URL with RFC 3986 syntax. Errors carry the parser's text and name
// the URL without userinfo, query or fragment (net::ShownURL).
[[nodiscard]] base::Result<URLParts> ParseURL(std::string_view url);

// A record holding exactly the built-in defaults (no derived fields, no hash).
Config Default();

// How a file is read.
struct LoadOptions {
  // Refuse keys that no setting has, each one named among the reader's
  // errors as "line N: unknown key %q" (the full dotted path), followed by
  // " (did you mean %q?)" when a known key is a small typo away in the same
  // section or has the same name in another one. Off: unknown keys are
  // ignored.
  bool Strict = false;
};

// Every setting's dotted key path ("capture.dns.tcp"), in the order of the
// reading tables: the keys a strict reading accepts.
std::vector<std::string> KnownKeys();

// Reads the file at `path` and returns the finished record, or "read config:
// %w", "parse config: %w" or a validation rule's message. Thread-safe.
[[nodiscard]] base::Result<Config> Load(const std::string& path, const LoadOptions& opts = {});

// Load without the file: decodes `data` as the file's bytes, hashes them and
// validates. Used by Load and by the fuzzer.
[[nodiscard]] base::Result<Config> LoadBytes(std::string_view data,
                                             const LoadOptions& opts = {});

// Only the YAML step of Load: lays `data` over `cfg` by the reading rules.
// Errors are the reader's message ("yaml: ..."), without the "parse config"
// prefix. On error `cfg` may be partly written and must be dropped.
[[nodiscard]] base::Status Decode(std::string_view data, Config& cfg,
                                  const LoadOptions& opts = {});

// SHA-256 of `data` as 64 lower-case hex characters.
std::string HexSHA256(std::string_view data);

}  // namespace config
