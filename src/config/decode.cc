// Lays a YAML document over a Config holding the defaults.
//
// The rules users rely on: unknown keys are ignored at every level (unless the
// strict reading asks for them to be named), a section names only the fields
// it changes, a list replaces the default list whole, null keeps defaults, and
// every type error is gathered (with its line) into one message instead of
// stopping at the first.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "config/config.h"
#include "config/yaml_tree.h"

namespace config {
namespace {

using yaml::Kind;
using yaml::Node;

// " `value`" for a scalar, cut to 7 characters and "..." from 11 on, so that
// a long token does not swamp the message; nothing for collections.
std::string Shown(const Node& n) {
  if (n.kind != Kind::kScalar) return {};
  size_t runes = 0, cut = n.value.size();
  for (size_t i = 0; i < n.value.size();) {
    size_t len;
    (void)base::DecodeRune(n.value, i, &len);
    i += len;
    if (++runes == 7) cut = i;
  }
  if (runes >= 11) return " `" + n.value.substr(0, cut) + "...`";
  return " `" + n.value + "`";
}

// The integer value of a scalar if it lies in [lo, hi]. Fractions are cut
// toward zero; a quoted number is text and never an integer.
bool Integer(const Node& n, int64_t lo, int64_t hi, int64_t* out) {
  if (n.kind != Kind::kScalar) return false;
  int64_t v;
  if (n.tag == "!!int") {
    bool neg, overflow;
    uint64_t mag;
    if (!yaml::ParseInt(n.value, &neg, &mag, &overflow) || overflow) return false;
    constexpr uint64_t kMinMag = uint64_t{1} << 63;
    if (neg) {
      if (mag > kMinMag) return false;
      v = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    } else {
      if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      v = static_cast<int64_t>(mag);
    }
  } else if (n.tag == "!!float") {
    double d;
    if (!yaml::ParseFloat(n.value, &d) || !std::isfinite(d)) return false;
    d = std::trunc(d);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    v = static_cast<int64_t>(d);
  } else {
    return false;
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

using FieldFn = std::function<void(const Node& key, const Node& value)>;

// Edits (insertions, deletions, substitutions, each of one byte) that turn
// `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The last part of a dotted key path.
std::string_view Leaf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

class Decoder;

// One key of a section and where its value goes: a field of the section's
// struct, or a nested section decoded by its own table.
template <class S>
struct Field {
  std::string_view key;
  std::variant<std::string S::*, bool S::*, int64_t S::*, std::vector<std::string> S::*,
               std::vector<uint16_t> S::*, void (*)(Decoder&, const Node&, S&)>
      target;
};

// The Go type names that type errors give for a list's elements.
template <class T>
constexpr std::string_view kElementType = "";
template <>
constexpr std::string_view kElementType<std::string> = "string";
template <>
constexpr std::string_view kElementType<uint16_t> = "uint16";

class Decoder {
 public:
  std::vector<std::string> errs;

  // Strict reading: each key that no table knows is an error.
  bool strict = false;
  // Listing: Fields records the path of every key of its table (and of the
  // tables below) in `known` instead of reading a document.
  bool listing = false;
  std::vector<std::string> known;

  void TypeError(const Node& n, std::string_view type) {
    errs.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, n.tag, Shown(n), type));
  }

  // A mapping onto the struct `s`: each key found in `table` is decoded into
  // its target, keys not in it are ignored.
  template <class S, size_t N>
  void Fields(const Node& n, std::string_view type, S& s, const Field<S> (&table)[N]) {
    if (listing) return List(table);
    Section(n, type, [&](const Node& k, const Node& v) {
      for (const Field<S>& f : table) {
        if (f.key != k.value) continue;
        std::visit(
            [&](auto target) {
              if constexpr (std::is_member_object_pointer_v<decltype(target)>) {
                Value(v, s.*target);
              } else {
                const size_t outer = path_.size();
                path_.append(f.key).push_back('.');
                target(*this, v, s);
                path_.resize(outer);
              }
            },
            f.target);
        return;
      }
      if (strict) Unknown(k, table);
    });
  }

  // Every key path the tables know, in table order ("capture.dns.tcp").
  template <class S, size_t N>
  void List(const Field<S> (&table)[N]) {
    for (const Field<S>& f : table) {
      std::visit(
          [&](auto target) {
            if constexpr (std::is_member_object_pointer_v<decltype(target)>) {
              known.push_back(path_ + std::string(f.key));
            } else {
              const size_t outer = path_.size();
              path_.append(f.key).push_back('.');
              S scratch{};
              target(*this, Node{}, scratch);
              path_.resize(outer);
            }
          },
          f.target);
    }
  }

  void Value(const Node& n, std::string& out) {
    if (n.kind != Kind::kScalar) return TypeError(n, "string");
    if (n.IsNull()) return;
    out = n.value;
  }

  void Value(const Node& n, bool& out) {
    if (n.IsNull()) return;
    bool b;
    if (n.kind == Kind::kScalar && n.tag == "!!bool" && yaml::ParseBool(n.value, &b)) {
      out = b;
      return;
    }
    TypeError(n, "bool");
  }

  void Value(const Node& n, int64_t& out) {
    if (n.IsNull()) return;
    int64_t v;
    if (Integer(n, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v)) {
      out = v;
      return;
    }
    TypeError(n, "int64");
  }

  // A list replaces the default whole (null empties it); an element of the
  // wrong type is reported and left out, the others are kept.
  template <class T>
  void Value(const Node& n, std::vector<T>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (n.kind != Kind::kSequence) {
      return TypeError(n, "[]" + std::string(kElementType<T>));
    }
    out.clear();
    for (const auto& e : n.items) {
      T v{};
      if (Element(*e, &v)) {
        out.push_back(std::move(v));
      } else {
        TypeError(*e, kElementType<T>);
      }
    }
  }

  // A mapping onto a section: `field` is called once per key, the explicit
  // keys first and then those that merge keys bring in, each key at most once
  // (explicit keys win over merged ones, earlier merge sources over later).
  void Section(const Node& n, std::string_view type, const FieldFn& field) {
    if (n.IsNull()) return;
    if (n.kind != Kind::kMapping) return TypeError(n, type);
    std::unordered_set<std::string> seen;
    std::unordered_set<const Node*> visited;
    // Depth-first, pre-order, with an explicit stack: merge chains come from
    // the file and may be arbitrarily long.
    std::vector<const Node*> stack{&n};
    while (!stack.empty()) {
      const Node* m = stack.back();
      stack.pop_back();
      if (!visited.insert(m).second) continue;
      if (!Unique(*m)) continue;
      std::vector<const Node*> sources;
      for (size_t i = 0; i + 1 < m->items.size(); i += 2) {
        const Node& k = *m->items[i];
        const Node& v = *m->items[i + 1];
        if (k.kind == Kind::kScalar && k.tag == "!!merge") {
          MergeSources(v, &sources);
          continue;
        }
        if (k.kind != Kind::kScalar) {
          TypeError(k, "string");
          continue;
        }
        if (!seen.insert(k.value).second) continue;
        field(k, v);
      }
      for (auto it = sources.rbegin(); it != sources.rend(); ++it) stack.push_back(*it);
    }
  }

 private:
  // "line N: unknown key %q", with the known key it was most likely meant to
  // be: one of the same section a small typo away, else the same name in
  // another section (a setting put under the wrong heading).
  template <class S, size_t N>
  void Unknown(const Node& k, const Field<S> (&table)[N]) {
    const std::string path = path_ + k.value;
    std::string hint;
    const size_t budget = k.value.size() >= 6 ? 2 : 1;
    size_t best = budget + 1;
    for (const Field<S>& f : table) {
      const size_t d = EditDistance(k.value, f.key);
      if (d < best) {
        best = d;
        hint = path_ + std::string(f.key);
      }
    }
    if (hint.empty()) {
      for (const std::string& other : allKeys()) {
        if (Leaf(other) == k.value) {
          hint = other;
          break;
        }
      }
    }
    std::string msg = fmt::format("line {}: unknown key {}", k.line, base::Quote(path));
    if (!hint.empty()) msg += " (did you mean " + base::Quote(hint) + "?)";
    errs.push_back(std::move(msg));
  }

  static const std::vector<std::string>& allKeys();

  void MergeSources(const Node& v, std::vector<const Node*>* out) {
    if (v.kind == Kind::kMapping) {
      out->push_back(&v);
      return;
    }
    if (v.kind == Kind::kSequence) {
      bool ok = true;
      for (const auto& e : v.items) ok = ok && e->kind == Kind::kMapping;
      if (ok) {
        for (const auto& e : v.items) out->push_back(e.get());
        return;
      }
    }
    errs.push_back(fmt::format(
        "line {}: map merge requires map or sequence of maps as the value", v.line));
  }

  // Reports every repeated key of a mapping, each against the key's first
  // line, so that one run names all of them; such a mapping is not decoded
  // at all, since which of the values was meant is unknowable.
  bool Unique(const Node& m) {
    std::unordered_map<std::string, int> lines;
    bool unique = true;
    for (size_t i = 0; i + 1 < m.items.size(); i += 2) {
      const Node& k = *m.items[i];
      if (k.kind != Kind::kScalar) continue;
      std::string id = k.tag + '\0' + k.value;
      auto [it, fresh] = lines.emplace(std::move(id), k.line);
      if (!fresh) {
        errs.push_back(fmt::format("line {}: mapping key {} already defined at line {}", k.line,
                                   base::Quote(k.value), it->second));
        unique = false;
      }
    }
    return unique;
  }

  // A list element: null is the zero value, not "keep the default".
  static bool Element(const Node& e, std::string* out) {
    if (e.kind != Kind::kScalar) return false;
    if (!e.IsNull()) *out = e.value;
    return true;
  }

  static bool Element(const Node& e, uint16_t* out) {
    int64_t v = 0;
    if (!e.IsNull() && !Integer(e, 0, 65535, &v)) return false;
    *out = static_cast<uint16_t>(v);
    return true;
  }

  // The dotted path of the section being read, with a trailing dot ("" at
  // the top).
  std::string path_;
};

constexpr Field<Flows> kFlowsFields[] = {
    {"enabled", &Flows::Enabled},
    {"outbound", &Flows::Outbound},
    {"inbound", &Flows::Inbound},
    {"protocols", &Flows::Protocols},
    {"ensure_tracking", &Flows::EnsureTracking},
    {"update_seconds", &Flows::UpdateSeconds},
    {"update_max_entries", &Flows::UpdateMaxEntries},
};

constexpr Field<DNS> kDNSFields[] = {
    {"enabled", &DNS::Enabled},
    {"interfaces", &DNS::Interfaces},
    {"scope", &DNS::Scope},
    {"tcp", &DNS::TCP},
};

constexpr Field<Capture> kCaptureFields[] = {
    {"flows", +[](Decoder& d, const Node& v, Capture& c) {
       d.Fields(v, "config.Flows", c.Flows, kFlowsFields);
     }},
    {"dns", +[](Decoder& d, const Node& v, Capture& c) {
       d.Fields(v, "config.DNS", c.DNS, kDNSFields);
     }},
};

constexpr Field<Aggregate> kAggregateFields[] = {
    {"enabled", &Aggregate::Enabled},
    {"window_seconds", &Aggregate::WindowSeconds},
    {"max_keys", &Aggregate::MaxKeys},
    {"detail_new_destinations", &Aggregate::DetailNewDestinations},
};

constexpr Field<Exclude> kExcludeFields[] = {
    {"cidrs", &Exclude::CIDRs},
    {"dst_ports", &Exclude::DstPorts},
    {"self", &Exclude::Self},
};

constexpr Field<OutputSyslog> kOutputSyslogFields[] = {
    {"transport", &OutputSyslog::Transport},
    {"facility", &OutputSyslog::Facility},
};

constexpr Field<OutputNATS> kOutputNATSFields[] = {
    {"servers", &OutputNATS::Servers},
    {"subject", &OutputNATS::Subject},
    {"stream", &OutputNATS::Stream},
    {"creds_file", &OutputNATS::CredsFile},
};

constexpr Field<Output> kOutputFields[] = {
    {"mode", &Output::Mode},
    {"url", &Output::URL},
    {"token", &Output::Token},
    {"ca_file", &Output::CAFile},
    {"tls_verify", &Output::TLSVerify},
    {"batch_size", &Output::BatchSize},
    {"batch_seconds", &Output::BatchSeconds},
    {"timeout_seconds", &Output::TimeoutSec},
    {"spool_dir", &Output::SpoolDir},
    {"spool_max_mb", &Output::SpoolMaxMB},
    {"syslog", +[](Decoder& d, const Node& v, Output& o) {
       d.Fields(v, "config.OutputSyslog", o.Syslog, kOutputSyslogFields);
     }},
    {"compression", &Output::Compression},
    {"batch_ids", &Output::BatchIDs},
    {"client_cert", &Output::ClientCert},
    {"client_key", &Output::ClientKey},
    {"token_file", &Output::TokenFile},
    {"body", &Output::Body},
    {"max_in_flight", &Output::MaxInFlight},
    {"nats", +[](Decoder& d, const Node& v, Output& o) {
       d.Fields(v, "config.OutputNATS", o.NATS, kOutputNATSFields);
     }},
};

constexpr Field<Limits> kLimitsFields[] = {
    {"max_events_per_sec", &Limits::MaxEventsPerSec},
    {"queue_size", &Limits::QueueSize},
};

constexpr Field<Enrich> kEnrichFields[] = {
    {"dns_names", &Enrich::DNSNames},
    {"dns_names_max_entries", &Enrich::DNSNamesMaxEntries},
    {"attribution", &Enrich::Attribution},
};

constexpr Field<DNSHealth> kDNSHealthFields[] = {
    {"enabled", &DNSHealth::Enabled},
    {"timeout_seconds", &DNSHealth::TimeoutSeconds},
};

constexpr Field<DNSSignals> kDNSSignalsFields[] = {
    {"enabled", &DNSSignals::Enabled},
    {"window_seconds", &DNSSignals::WindowSeconds},
    {"min_queries", &DNSSignals::MinQueries},
    {"min_distinct_names", &DNSSignals::MinDistinctNames},
    {"long_label", &DNSSignals::LongLabel},
    {"random_entropy_milli", &DNSSignals::RandomEntropyMilli},
    {"nxdomain_domains", &DNSSignals::NXDomainDomains},
    {"top_rows", &DNSSignals::TopRows},
    {"max_keys", &DNSSignals::MaxKeys},
    {"doh_names", &DNSSignals::DoHNames},
    {"doh_cidrs", &DNSSignals::DoHCIDRs},
};

constexpr Field<Metrics> kMetricsFields[] = {
    {"listen", &Metrics::Listen},
};

constexpr Field<Config> kConfigFields[] = {
    {"host_name", &Config::HostName},
    {"capture", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Capture", c.Capture, kCaptureFields);
     }},
    {"aggregate", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Aggregate", c.Aggregate, kAggregateFields);
     }},
    {"exclude", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Exclude", c.Exclude, kExcludeFields);
     }},
    {"output", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Output", c.Output, kOutputFields);
     }},
    {"limits", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Limits", c.Limits, kLimitsFields);
     }},
    {"heartbeat_seconds", &Config::HeartbeatSeconds},
    {"enrich", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Enrich", c.Enrich, kEnrichFields);
     }},
    {"dns_health", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.DNSHealth", c.DNSHealth, kDNSHealthFields);
     }},
    {"metrics", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.Metrics", c.Metrics, kMetricsFields);
     }},
    {"dns_signals", +[](Decoder& d, const Node& v, Config& c) {
       d.Fields(v, "config.DNSSignals", c.DNSSignals, kDNSSignalsFields);
     }},
};

const std::vector<std::string>& Decoder::allKeys() {
  static const std::vector<std::string> keys = KnownKeys();
  return keys;
}

}  // namespace

std::vector<std::string> KnownKeys() {
  Decoder d;
  d.listing = true;
  Config scratch;
  d.Fields(Node{}, "config.Config", scratch, kConfigFields);
  return std::move(d.known);
}

base::Status Decode(std::string_view data, Config& cfg, const LoadOptions& opts) {
  auto root = yaml::Parse(data);
  if (!root) return base::Fail(root.error());
  if (*root == nullptr) return {};
  Decoder d;
  d.strict = opts.Strict;
  d.Fields(**root, "config.Config", cfg, kConfigFields);
  if (d.errs.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.errs) {
    msg += "\n  ";
    msg += e;
  }
  return base::Fail(std::move(msg));
}

}  // namespace config
