// The rules a decoded Config must pass, the fields derived from it, and the
// per-connection questions the flow handler asks of a finished record.
#include <fmt/format.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <optional>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "config/config.h"
#include "config/listen.h"
#include "net/url.h"
#include "output/client_cert.h"
#include "output/compress.h"
#include "output/http_sink.h"
#include "output/token_file.h"

namespace config {
namespace {

bool IsSpaceRune(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Surrounding white space removed, Unicode's definition of white space (a
// non-breaking space pasted from a document counts too).
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    int r = base::DecodeRune(s, b, &len);
    if (!IsSpaceRune(r)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      start--;
    }
    size_t len;
    int r = base::DecodeRune(s, start, &len);
    if (start + len != e) {
      r = -1;  // not one whole rune: a stray byte, never white space
    }
    if (!IsSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The class a capture.flows.protocols entry names, in any letter case.
std::optional<Protocol> ParseProtocol(std::string_view name) {
  if (base::EqualFold(name, "tcp")) return Protocol::kTCP;
  if (base::EqualFold(name, "udp")) return Protocol::kUDP;
  if (base::EqualFold(name, "icmp")) return Protocol::kICMP;
  return std::nullopt;
}

uint8_t ProtocolBit(Protocol p) { return static_cast<uint8_t>(1u << static_cast<unsigned>(p)); }

std::string_view Range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string_view(r.first, static_cast<size_t>(r.afterLast - r.first));
}

// A whole-number setting's sane range. The upper bounds keep seconds within
// what a nanosecond clock holds, mebibytes within what a byte count holds,
// and sizes within an allocation that succeeds. Settings where 0 or less
// means "off" or "no limit" keep that meaning down to the negated bound.
base::Status InRange(std::string_view key, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo) return base::Fail(fmt::format("{} must be >= {}", key, lo));
  if (v > hi) return base::Fail(fmt::format("{} must be <= {}", key, hi));
  return {};
}

// True when a URL host names this machine's loopback: "localhost" or an
// address in 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost") || base::EqualFold(host, "localhost.")) return true;
  auto a = net::IPAddr::Parse(host);
  return a && a->Unmap().IsLoopback();
}

base::Result<std::string> SystemHostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return base::Fail(base::ErrnoError("gethostname", errno));
  }
  return std::string(buf);
}

}  // namespace

namespace {

constexpr std::pair<std::string_view, int> kFacilities[] = {
    {"kern", 0},      {"user", 1},     {"mail", 2},      {"daemon", 3},  {"auth", 4},
    {"syslog", 5},    {"lpr", 6},      {"news", 7},      {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},     {"ntp", 12},      {"security", 13}, {"console", 14},
    {"local0", 16},   {"local1", 17},  {"local2", 18},   {"local3", 19}, {"local4", 20},
    {"local5", 21},   {"local6", 22},  {"local7", 23},
};

// "host:port" or "[v6]:port", the port 1..65535; nothing when it is not.
std::optional<URLParts> splitHostPort(std::string_view s) {
  URLParts p;
  std::string_view host;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || s.substr(close + 1, 1) != ":") return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (unsigned char c : host) {
    if (c <= ' ' || c >= 127 || c == '/' || c == '[' || c == ']' || c == '@') return std::nullopt;
  }
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  p.Scheme = "syslog";
  p.Host = std::string(host);
  p.Port = std::string(port);
  return p;
}

}  // namespace

int SyslogFacility(std::string_view name) {
  for (const auto& [n, v] : kFacilities) {
    if (n == name) return v;
  }
  return -1;
}

base::Result<URLParts> ParseURL(std::string_view url) {
  UriUriA uri;
  const char* errorPos = nullptr;
  const char* first = url.data();
  const char* afterLast = url.data() + url.size();
  if (url.empty()) first = afterLast = "";  // an empty reference is a valid relative URL
  int rc = uriParseSingleUriExA(&uri, first, afterLast, &errorPos);
  if (rc != URI_SUCCESS) {
    // The message reaches the journal: it names the URL without userinfo,
    // query or fragment, and offsets still count in the URL as configured.
    const std::string shown = net::ShownURL(url);
    if (rc == URI_ERROR_SYNTAX && errorPos != nullptr) {
      size_t off = static_cast<size_t>(errorPos - first);
      if (off >= url.size()) {
        return base::Fail(fmt::format("parse {}: unexpected end of URL", base::Quote(shown)));
      }
      return base::Fail(fmt::format("parse {}: invalid character {} at offset {}",
                                    base::Quote(shown), base::Quote(url.substr(off, 1)), off));
    }
    return base::Fail(fmt::format("parse {}: cannot parse URL", base::Quote(shown)));
  }
  URLParts p;
  p.Scheme = std::string(Range(uri.scheme));
  p.Host = std::string(Range(uri.hostText));
  p.Port = std::string(Range(uri.portText));
  uriFreeUriMembersA(&uri);
  return p;
}

base::Status Config::deriveSelfExclusion(const URLParts& url) {
  std::string_view port = url.Port;
  if (port.empty()) port = base::ToLowerCopy(url.Scheme) == "https" ? "443" : "80";
  // The URL syntax allows any number of digits in a port; only 16 bits fit.
  uint32_t v = 0;
  bool ok = true;
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return base::Fail("output.url has an unparseable port " + base::Quote(port));
  Exclude.selfPort = static_cast<uint16_t>(v);
  Exclude.self.reset();
  Exclude.selfName.clear();
  // A host name is not resolved here, which would freeze one answer of the
  // resolver: the sink reports the addresses it connects to instead.
  if (auto a = net::IPAddr::Parse(url.Host); a && a->zone().empty()) {
    Exclude.self = a->Unmap();
  } else if (!url.Host.empty()) {
    Exclude.selfName = base::ToLowerCopy(url.Host);
    while (!Exclude.selfName.empty() && Exclude.selfName.back() == '.') Exclude.selfName.pop_back();
  }
  return {};
}

namespace {

// A subject token may hold any printable ASCII byte but the separator and
// the two wildcards.
bool natsTokenByte(char c) {
  return c > 0x20 && c < 0x7f && c != '.' && c != '*' && c != '>';
}

// A URL's port text as a number; none when it is not 1 to 5 digits that
// fit 16 bits.
std::optional<uint16_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Checks mode nats; with exclude.self, also fills the servers' endpoints and
// names into `ex`.
base::Status validateNATS(const Output& o, Exclude& ex) {
  const OutputNATS& n = o.NATS;
  if (n.Servers.empty()) return base::Fail("output.nats.servers is required for mode \"nats\"");
  int secure = 0;
  ex.natsServers.clear();
  ex.natsNames.clear();
  for (const std::string& url : n.Servers) {
    auto u = ParseURL(url);
    const std::string scheme = u ? base::ToLowerCopy(u->Scheme) : std::string();
    if (!u || (scheme != "nats" && scheme != "tls") || u->Host.empty()) {
      return base::Fail("output.nats.servers: " + base::Quote(url) +
                        " is not a nats:// or tls:// URL with a host");
    }
    if (scheme == "tls") secure++;
    if (!ex.Self) continue;
    // The client's own default, for both schemes.
    const std::optional<uint16_t> port = u->Port.empty() ? 4222 : portNumber(u->Port);
    if (!port) {
      return base::Fail("output.nats.servers has an unparseable port " + base::Quote(u->Port));
    }
    std::string host = base::ToLowerCopy(u->Host);
    if (auto a = net::IPAddr::Parse(host); a && a->zone().empty()) {
      host = a->Unmap().String();
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
    } else {
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (std::find(ex.natsNames.begin(), ex.natsNames.end(), host) == ex.natsNames.end()) {
        ex.natsNames.push_back(host);
      }
    }
    ex.natsServers.push_back(host + ":" + std::to_string(*port));
  }
  // The client has one TLS switch for every server of the list.
  if (secure != 0 && secure != static_cast<int>(n.Servers.size())) {
    return base::Fail("output.nats.servers must be all nats:// or all tls:// URLs");
  }
  bool subjectOK = !n.Subject.empty() && n.Subject.front() != '.' && n.Subject.back() != '.' &&
                   n.Subject.find("..") == std::string::npos;
  for (char c : n.Subject) subjectOK = subjectOK && (c == '.' || natsTokenByte(c));
  if (!subjectOK) {
    return base::Fail(
        "output.nats.subject must be dot-separated tokens without spaces, \"*\" or \">\", got " +
        base::Quote(n.Subject));
  }
  if (n.Stream.empty()) return base::Fail("output.nats.stream is required for mode \"nats\"");
  for (char c : n.Stream) {
    if (!natsTokenByte(c) || c == '/' || c == '\\') {
      return base::Fail(
          "output.nats.stream must be a stream name without spaces, \".\", \"*\", \">\", "
          "\"/\" or a backslash, got " +
          base::Quote(n.Stream));
    }
  }
  if (!o.Token.empty() && !o.TokenFile.empty()) {
    return base::Fail("output.token and output.token_file are mutually exclusive");
  }
  if (o.Token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail("output.token must not contain CR, LF or NUL");
  }
  if (!o.TokenFile.empty()) {
    if (auto t = output::ReadTokenFile(o.TokenFile); !t) return base::Fail(t.error());
  }
  if (o.ClientCert.empty() != o.ClientKey.empty()) {
    return base::Fail("output.client_cert and output.client_key must be set together");
  }
  if (!o.ClientCert.empty()) {
    if (secure == 0) {
      return base::Fail("output.client_cert and output.client_key need tls:// output.nats.servers");
    }
    if (auto st = output::CheckClientCertificate(o.ClientCert, o.ClientKey); !st) return st;
  }
  return {};
}

}  // namespace

base::Status Config::finalise() {
  if (HostName.empty()) {
    auto h = SystemHostName();
    if (!h) return base::Fail(base::Wrap("determine hostname", h.error()));
    HostName = std::move(*h);
  }

  // The HTTP sink's request choices; checked in every mode, so that a typo
  // shows before the mode that uses them is switched on.
  if (!output::ParseCompression(Output.Compression)) {
    return base::Fail("output.compression must be none, gzip or zstd, got " +
                      base::Quote(Output.Compression));
  }
  if (Output.Body != "array" && Output.Body != "ndjson") {
    return base::Fail("output.body must be array or ndjson, got " + base::Quote(Output.Body));
  }

  const std::string& mode = Output.Mode;
  if (mode == "collector" || mode == "ingest") {
    Output.mode = mode == "collector" ? OutputMode::kCollector : OutputMode::kIngest;
    if (Output.URL.empty()) {
      return base::Fail("output.url is required for mode " + base::Quote(mode));
    }
    auto u = ParseURL(Output.URL);
    if (!u) return base::Fail(base::Wrap("output.url is not a valid URL", u.error()));
    std::string scheme = base::ToLowerCopy(u->Scheme);
    if (scheme != "http" && scheme != "https") {
      return base::Fail("output.url scheme must be http or https, got " + base::Quote(scheme));
    }
    // "https://" parses, and would leave every batch in the spool for good.
    // Shown without userinfo, query and fragment, as every URL in messages.
    if (u->Host.empty()) {
      return base::Fail("output.url must name a host, got " +
                        base::Quote(net::ShownURL(Output.URL)));
    }
    if (!Output.Token.empty() && !Output.TokenFile.empty()) {
      return base::Fail("output.token and output.token_file are mutually exclusive");
    }
    if (mode == "ingest" && Output.Token.empty() && Output.TokenFile.empty()) {
      return base::Fail("output.token is required for mode \"ingest\"");
    }
    // A line break would split the Authorization header and pass the rest
    // as further headers. The token is a secret: the message never shows it.
    if (Output.Token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail("output.token must not contain CR, LF or NUL");
    }
    if (!Output.TokenFile.empty()) {
      if (auto t = output::ReadTokenFile(Output.TokenFile); !t) return base::Fail(t.error());
    }
    if (Output.ClientCert.empty() != Output.ClientKey.empty()) {
      return base::Fail("output.client_cert and output.client_key must be set together");
    }
    if (!Output.ClientCert.empty()) {
      if (scheme != "https") {
        return base::Fail("output.client_cert and output.client_key need an https output.url");
      }
      if (auto st = output::CheckClientCertificate(Output.ClientCert, Output.ClientKey); !st) {
        return st;
      }
    }
    if (Exclude.Self) {
      if (auto st = deriveSelfExclusion(*u); !st) return st;
    }
  } else if (mode == "syslog") {
    Output.mode = OutputMode::kSyslog;
    if (Output.URL.empty()) {
      return base::Fail("output.url is required for mode \"syslog\" (host:port)");
    }
    auto addr = splitHostPort(Output.URL);
    if (!addr) {
      return base::Fail("output.url must be host:port for mode \"syslog\" (IPv6 in brackets), got " +
                        base::Quote(Output.URL));
    }
    Output.Syslog.address = *addr;
    const std::string& t = Output.Syslog.Transport;
    if (t != "tcp" && t != "tls" && t != "relp" && t != "udp") {
      return base::Fail("output.syslog.transport must be tcp, tls, relp or udp, got " +
                        base::Quote(t));
    }
    Output.Syslog.facility = SyslogFacility(Output.Syslog.Facility);
    if (Output.Syslog.facility < 0) {
      return base::Fail(
          "output.syslog.facility must be kern, user, mail, daemon, auth, syslog, lpr, news, "
          "uucp, cron, authpriv, ftp, ntp, security, console or local0 to local7, got " +
          base::Quote(Output.Syslog.Facility));
    }
    if (Output.ClientCert.empty() != Output.ClientKey.empty()) {
      return base::Fail("output.client_cert and output.client_key must be set together");
    }
    if (!Output.ClientCert.empty()) {
      if (t != "tls") {
        return base::Fail(
            "output.client_cert and output.client_key need output.syslog.transport tls");
      }
      if (auto st = output::CheckClientCertificate(Output.ClientCert, Output.ClientKey); !st) {
        return st;
      }
    }
    if (Exclude.Self) {
      if (auto st = deriveSelfExclusion(*addr); !st) return st;
    }
  } else if (mode == "stdout") {
    Output.mode = OutputMode::kStdout;
  } else if (mode == "nats") {
    Output.mode = OutputMode::kNATS;
    if (auto st = validateNATS(Output, Exclude); !st) return st;
  } else {
    return base::Fail("output.mode must be collector, ingest, syslog, stdout or nats, got " +
                      base::Quote(mode));
  }

  DNSSignals.dohNets.clear();
  for (const auto& c : DNSSignals.DoHCIDRs) {
    auto p = net::Prefix::Parse(TrimSpace(c));
    if (!p) {
      return base::Fail(
          base::Wrap("dns_signals.doh_cidrs: " + base::Quote(c) + " is not valid CIDR", p.error()));
    }
    DNSSignals.dohNets.push_back(*p);
  }
  for (const auto& n : DNSSignals.DoHNames) {
    if (n.empty() || n.size() > 253 || n.find_first_of(" \t/:") != std::string::npos) {
      return base::Fail("dns_signals.doh_names: " + base::Quote(n) + " is not a host name");
    }
  }

  Exclude.nets.clear();
  Exclude.nets.reserve(Exclude.CIDRs.size());
  for (const auto& c : Exclude.CIDRs) {
    auto p = net::Prefix::Parse(TrimSpace(c));
    if (!p) {
      return base::Fail(
          base::Wrap("exclude.cidrs: " + base::Quote(c) + " is not valid CIDR", p.error()));
    }
    Exclude.nets.push_back(*p);
  }

  // The writer's flush timer needs a positive period, as do the other timers.
  // Where 0 or less means "no limit" (timeout, rate, spool size) or "the
  // default" (queue size), the lower bound only keeps the arithmetic sound.
  const struct {
    std::string_view key;
    int64_t value, lo, hi;
  } kRanges[] = {
      {"aggregate.window_seconds", Aggregate.WindowSeconds, 1, kMaxWindowSeconds},
      {"aggregate.max_keys", Aggregate.MaxKeys, 1, kMaxKeys},
      {"output.batch_size", Output.BatchSize, 1, kMaxBatchSize},
      {"output.batch_seconds", Output.BatchSeconds, 1, kMaxBatchSeconds},
      {"heartbeat_seconds", HeartbeatSeconds, 1, kMaxHeartbeatSeconds},
      {"output.timeout_seconds", Output.TimeoutSec, -kMaxTimeoutSeconds, kMaxTimeoutSeconds},
      {"output.spool_max_mb", Output.SpoolMaxMB, -kMaxSpoolMB, kMaxSpoolMB},
      {"output.max_in_flight", Output.MaxInFlight, 1, output::kMaxInFlight},
      {"limits.max_events_per_sec", Limits.MaxEventsPerSec, -kMaxEventsPerSec, kMaxEventsPerSec},
      {"limits.queue_size", Limits.QueueSize, -kMaxQueueSize, kMaxQueueSize},
      {"enrich.dns_names_max_entries", Enrich.DNSNamesMaxEntries, 1, kMaxDNSNames},
      {"dns_health.timeout_seconds", DNSHealth.TimeoutSeconds, 1, kMaxDNSTimeoutSeconds},
      {"dns_signals.window_seconds", DNSSignals.WindowSeconds, 10, kMaxWindowSeconds},
      {"dns_signals.min_queries", DNSSignals.MinQueries, 1, kMaxSignalCount},
      {"dns_signals.min_distinct_names", DNSSignals.MinDistinctNames, 1, kMaxSignalCount},
      // A DNS label holds at most 63 bytes, and a byte at most 8 bits.
      {"dns_signals.long_label", DNSSignals.LongLabel, 1, 63},
      {"dns_signals.random_entropy_milli", DNSSignals.RandomEntropyMilli, 0, 8000},
      {"dns_signals.nxdomain_domains", DNSSignals.NXDomainDomains, 1, kMaxSignalCount},
      {"dns_signals.top_rows", DNSSignals.TopRows, 0, kMaxSignalTopRows},
      {"dns_signals.max_keys", DNSSignals.MaxKeys, 1, kMaxSignalKeys},
      {"capture.flows.update_max_entries", Capture.Flows.UpdateMaxEntries, 1, kMaxUpdateEntries},
  };
  for (const auto& r : kRanges) {
    if (auto st = InRange(r.key, r.value, r.lo, r.hi); !st) return st;
  }
  // 0 is off; a shorter period would make whole-table reads of a busy host
  // a steady load of their own.
  if (Capture.Flows.UpdateSeconds != 0) {
    if (auto st = InRange("capture.flows.update_seconds", Capture.Flows.UpdateSeconds,
                          kMinUpdateSeconds, kMaxUpdateSeconds);
        !st) {
      return st;
    }
  }
  if (!Capture.Flows.Enabled && !Capture.DNS.Enabled) {
    return base::Fail("both capture.flows and capture.dns are disabled: nothing to do");
  }
  Capture.Flows.protocolSet = 0;
  for (const auto& p : Capture.Flows.Protocols) {
    std::optional<Protocol> proto = ParseProtocol(p);
    if (!proto) return base::Fail("capture.flows.protocols: unknown protocol " + base::Quote(p));
    Capture.Flows.protocolSet |= ProtocolBit(*proto);
  }
  std::string scope = base::ToLowerCopy(TrimSpace(Capture.DNS.Scope));
  if (scope != "host" && scope != "all") {
    return base::Fail("capture.dns.scope must be \"host\" or \"all\", got " + base::Quote(scope));
  }
  Capture.DNS.Scope = std::move(scope);
  if (auto st = ValidateListen(Metrics.Listen); !st) return st;
  // Every address is written out ("0.0.0.0:9100", "[::]:9100"), never left
  // implied: the endpoint reaches other hosts only where the operator says so.
  if (!Metrics.Listen.empty() && Metrics.Listen.front() == ':') {
    return base::Fail("metrics.listen must be host:port, got " + base::Quote(Metrics.Listen));
  }
  return {};
}

std::vector<std::string> Warnings(const Config& c) {
  std::vector<std::string> out;
  if ((c.Output.mode == OutputMode::kCollector || c.Output.mode == OutputMode::kIngest) &&
      (!c.Output.Token.empty() || !c.Output.TokenFile.empty())) {
    auto u = ParseURL(c.Output.URL);
    if (u && base::EqualFold(u->Scheme, "http") && !IsLoopbackHost(u->Host)) {
      out.emplace_back(
          "WARNING: output.token is sent in clear text: output.url is plain http:// to a host "
          "other than this one; use https://");
    }
  }
  return out;
}

bool Config::Excluded(const net::IPAddr& addr, uint16_t port) const {
  const net::IPAddr* a = &addr;
  net::IPAddr unmapped;
  if (addr.Is4In6()) {
    unmapped = addr.Unmap();
    a = &unmapped;
  }
  for (const auto& p : Exclude.nets) {
    if (p.Contains(*a)) return true;
  }
  for (uint16_t p : Exclude.DstPorts) {
    if (p == port) return true;
  }
  return Exclude.self.has_value() && port == Exclude.selfPort && *a == *Exclude.self;
}

bool Config::WantProto(uint8_t proto) const {
  Protocol p;
  switch (proto) {
    case 1:
    case 58:
      p = Protocol::kICMP;
      break;
    case 6:
      p = Protocol::kTCP;
      break;
    case 17:
      p = Protocol::kUDP;
      break;
    default:
      return false;
  }
  return (Capture.Flows.protocolSet & ProtocolBit(p)) != 0;
}

bool Config::SelfLookup(std::string_view question) const {
  if (!Exclude.Self) return false;
  if (!Exclude.selfName.empty() && base::EqualFold(question, Exclude.selfName)) return true;
  for (const std::string& n : Exclude.natsNames) {
    if (base::EqualFold(question, n)) return true;
  }
  return false;
}

std::pair<std::string, uint16_t> Config::SelfEndpoint() const {
  if (!Exclude.self) return {std::string(), Exclude.selfPort};
  return {Exclude.self->String(), Exclude.selfPort};
}

}  // namespace config
