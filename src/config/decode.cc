// Lays a YAML document over a Config holding the defaults.
//
// The rules users rely on: unknown keys are ignored at every level, a section
// names only the fields it changes, a list replaces the default list whole,
// null keeps defaults, and every type error is gathered (with its line) into
// one message instead of stopping at the first.
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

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

using FieldFn = std::function<void(const std::string& key, const Node& value)>;

class Decoder {
 public:
  std::vector<std::string> errs;

  void TypeError(const Node& n, std::string_view type) {
    errs.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, n.tag, Shown(n), type));
  }

  void Str(const Node& n, std::string& out) {
    if (n.kind != Kind::kScalar) return TypeError(n, "string");
    if (n.IsNull()) return;
    out = n.value;
  }

  void Bool(const Node& n, bool& out) {
    if (n.IsNull()) return;
    bool b;
    if (n.kind == Kind::kScalar && n.tag == "!!bool" && yaml::ParseBool(n.value, &b)) {
      out = b;
      return;
    }
    TypeError(n, "bool");
  }

  void I64(const Node& n, int64_t& out) {
    if (n.IsNull()) return;
    int64_t v;
    if (Integer(n, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &v)) {
      out = v;
      return;
    }
    TypeError(n, "int64");
  }

  void StrList(const Node& n, std::vector<std::string>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (n.kind != Kind::kSequence) return TypeError(n, "[]string");
    out.clear();
    for (const auto& e : n.items) {
      if (e->kind != Kind::kScalar) {
        TypeError(*e, "string");
        continue;
      }
      out.push_back(e->IsNull() ? std::string() : e->value);
    }
  }

  void PortList(const Node& n, std::vector<uint16_t>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (n.kind != Kind::kSequence) return TypeError(n, "[]uint16");
    out.clear();
    for (const auto& e : n.items) {
      int64_t v = 0;
      if (e->IsNull() || Integer(*e, 0, 65535, &v)) {
        out.push_back(static_cast<uint16_t>(v));
      } else {
        TypeError(*e, "uint16");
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
        field(k.value, v);
      }
      for (auto it = sources.rbegin(); it != sources.rend(); ++it) stack.push_back(*it);
    }
  }

 private:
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
};

void DecodeConfig(Decoder& d, const Node& root, Config& c) {
  d.Section(root, "config.Config", [&](const std::string& k, const Node& v) {
    if (k == "host_name") {
      d.Str(v, c.HostName);
    } else if (k == "capture") {
      d.Section(v, "config.Capture", [&](const std::string& k2, const Node& v2) {
        if (k2 == "flows") {
          Flows& f = c.Capture.Flows;
          d.Section(v2, "config.Flows", [&](const std::string& k3, const Node& v3) {
            if (k3 == "enabled") d.Bool(v3, f.Enabled);
            else if (k3 == "outbound") d.Bool(v3, f.Outbound);
            else if (k3 == "inbound") d.Bool(v3, f.Inbound);
            else if (k3 == "protocols") d.StrList(v3, f.Protocols);
          });
        } else if (k2 == "dns") {
          DNS& n = c.Capture.DNS;
          d.Section(v2, "config.DNS", [&](const std::string& k3, const Node& v3) {
            if (k3 == "enabled") d.Bool(v3, n.Enabled);
            else if (k3 == "interfaces") d.StrList(v3, n.Interfaces);
            else if (k3 == "scope") d.Str(v3, n.Scope);
            else if (k3 == "tcp") d.Bool(v3, n.TCP);
          });
        }
      });
    } else if (k == "aggregate") {
      Aggregate& a = c.Aggregate;
      d.Section(v, "config.Aggregate", [&](const std::string& k2, const Node& v2) {
        if (k2 == "enabled") d.Bool(v2, a.Enabled);
        else if (k2 == "window_seconds") d.I64(v2, a.WindowSeconds);
        else if (k2 == "max_keys") d.I64(v2, a.MaxKeys);
        else if (k2 == "detail_new_destinations") d.Bool(v2, a.DetailNewDestinations);
      });
    } else if (k == "exclude") {
      Exclude& e = c.Exclude;
      d.Section(v, "config.Exclude", [&](const std::string& k2, const Node& v2) {
        if (k2 == "cidrs") d.StrList(v2, e.CIDRs);
        else if (k2 == "dst_ports") d.PortList(v2, e.DstPorts);
        else if (k2 == "self") d.Bool(v2, e.Self);
      });
    } else if (k == "output") {
      Output& o = c.Output;
      d.Section(v, "config.Output", [&](const std::string& k2, const Node& v2) {
        if (k2 == "mode") d.Str(v2, o.Mode);
        else if (k2 == "url") d.Str(v2, o.URL);
        else if (k2 == "token") d.Str(v2, o.Token);
        else if (k2 == "ca_file") d.Str(v2, o.CAFile);
        else if (k2 == "tls_verify") d.Bool(v2, o.TLSVerify);
        else if (k2 == "batch_size") d.I64(v2, o.BatchSize);
        else if (k2 == "batch_seconds") d.I64(v2, o.BatchSeconds);
        else if (k2 == "timeout_seconds") d.I64(v2, o.TimeoutSec);
        else if (k2 == "spool_dir") d.Str(v2, o.SpoolDir);
        else if (k2 == "spool_max_mb") d.I64(v2, o.SpoolMaxMB);
      });
    } else if (k == "limits") {
      Limits& l = c.Limits;
      d.Section(v, "config.Limits", [&](const std::string& k2, const Node& v2) {
        if (k2 == "max_events_per_sec") d.I64(v2, l.MaxEventsPerSec);
        else if (k2 == "queue_size") d.I64(v2, l.QueueSize);
      });
    } else if (k == "heartbeat_seconds") {
      d.I64(v, c.HeartbeatSeconds);
    } else if (k == "enrich") {
      Enrich& e = c.Enrich;
      d.Section(v, "config.Enrich", [&](const std::string& k2, const Node& v2) {
        if (k2 == "dns_names") d.Bool(v2, e.DNSNames);
        else if (k2 == "dns_names_max_entries") d.I64(v2, e.DNSNamesMaxEntries);
        else if (k2 == "attribution") d.Bool(v2, e.Attribution);
      });
    } else if (k == "dns_health") {
      DNSHealth& h = c.DNSHealth;
      d.Section(v, "config.DNSHealth", [&](const std::string& k2, const Node& v2) {
        if (k2 == "enabled") d.Bool(v2, h.Enabled);
        else if (k2 == "timeout_seconds") d.I64(v2, h.TimeoutSeconds);
      });
    } else if (k == "metrics") {
      d.Section(v, "config.Metrics", [&](const std::string& k2, const Node& v2) {
        if (k2 == "listen") d.Str(v2, c.Metrics.Listen);
      });
    }
  });
}

}  // namespace

base::Status Decode(std::string_view data, Config& cfg) {
  auto root = yaml::Parse(data);
  if (!root) return base::Fail(root.error());
  if (*root == nullptr) return {};
  Decoder d;
  DecodeConfig(d, **root, cfg);
  if (d.errs.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : d.errs) {
    msg += "\n  ";
    msg += e;
  }
  return base::Fail(std::move(msg));
}

}  // namespace config
