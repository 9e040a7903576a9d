#include "metrics/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace metrics {
namespace {

constexpr std::string_view kPrefix = "ferrowatch_";

enum class Kind { kCounter, kGauge, kInfo };

struct Sample {
  std::string labels;  // "" or "{a=\"b\",...}", already escaped
  std::string value;
};

struct Family {
  std::string name;  // without prefix and suffix
  Kind kind;
  std::string unit;
  std::string help;
  std::vector<Sample> samples;
  // A family every exporter names alike (process_*), written without the
  // agent's prefix.
  bool standard = false;
};

// The text as valid UTF-8: each byte that does not start a valid sequence
// becomes U+FFFD. Interface names and causes are bytes from the system, and
// a page with one stray byte would be rejected whole by a strict parser.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int r = base::DecodeRune(s, i, &len);
    if (r < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Backslash, newline and (where `quote`) double quote escaped: label values
// in both formats, help text in OpenMetrics; Prometheus text leaves quotes
// in help text as they are.
std::string Escape(std::string_view s, bool quote) {
  // Cleaning comes first, and the loop can then go byte by byte: in valid UTF-8 every byte of a
  // multi-byte sequence is 0x80 or above, so none can be mistaken for a backslash, newline or
  // quote.
  std::string in = ValidUTF8(s);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        if (quote) {
          out.append("\\\"");
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Only the values are escaped, so the names must already be valid: built-in ones are literals,
// those of extras have passed ValidExtra. No labels give an empty string rather than "{}".
std::string LabelText(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); i++) {
    if (i > 0) out.push_back(',');
    out.append(labels[i].first);
    out.append("=\"");
    out.append(Escape(labels[i].second, true));
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// Counts stay integers all the way to text; through a double, values above 2^53 could lose their
// last digits.
std::string Num(uint64_t v) { return fmt::format("{}", v); }

std::string Num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// A metric or label name without colons: [a-zA-Z_][a-zA-Z0-9_]*.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

Family Counter(std::string name, std::string help, uint64_t v) {
  return Family{std::move(name), Kind::kCounter, {}, std::move(help), {Sample{{}, Num(v)}}};
}

Family Gauge(std::string name, std::string unit, std::string help, std::string v) {
  return Family{std::move(name), Kind::kGauge, std::move(unit), std::move(help),
                {Sample{{}, std::move(v)}}};
}

Family ByLabel(std::string name, Kind kind, std::string help, std::string_view label,
               const std::map<std::string, uint64_t>& m) {
  Family f{std::move(name), kind, {}, std::move(help), {}};
  for (const auto& [k, v] : m) {
    f.samples.push_back(Sample{LabelText({{std::string(label), k}}), Num(v)});
  }
  return f;
}

std::vector<Family> BuiltIn(const Snapshot& s) {
  std::vector<Family> fs;
  fs.push_back(Family{"build", Kind::kInfo, {}, "Build information of the running agent.",
                      {Sample{LabelText({{"version", s.version}}), "1"}}});
  fs.push_back(Gauge("uptime_seconds", "seconds", "Seconds since the agent started.",
                     Num(s.uptimeSeconds)));
  fs.push_back(Counter("flows_emitted", "Flow events emitted since start.", s.flowsEmitted));
  fs.push_back(Counter("dns_emitted", "DNS events emitted since start.", s.dnsEmitted));
  fs.push_back(Counter("dropped_packets",
                       "Packets the kernel dropped on the capture sockets since start.",
                       s.droppedPackets));
  fs.push_back(Counter("netlink_enobufs",
                       "ENOBUFS on the conntrack event socket: conntrack events the kernel "
                       "could not deliver.",
                       s.netlinkEnobufs));
  fs.push_back(Counter("sent",
                       s.stdoutSink ? "Events written to standard output since start."
                                    : "Events the collector accepted since start.",
                       s.sent));
  // A level, not a total: replayed batches leave the spool.
  fs.push_back(Gauge("spooled_events", "",
                     "Events this process wrote to the spool that are waiting there now.",
                     Num(s.spooled)));
  fs.push_back(Counter("dropped_output", "Events dropped by the output since start.",
                       s.droppedOutput));
  fs.push_back(Counter("agg_overflows",
                       "Records not aggregated because the window held its maximum of keys.",
                       s.aggOverflows));
  if (s.conntrack) {
    fs.push_back(Counter("ct_new", "Conntrack NEW events received since start.",
                         s.conntrack->ctNew));
    fs.push_back(Counter("ct_destroy", "Conntrack DESTROY events received since start.",
                         s.conntrack->ctDestroy));
  }
  fs.push_back(Gauge("queue_depth", "", "Events waiting for the output writer.",
                     Num(s.queueDepth)));
  fs.push_back(Gauge("spool_files", "", "Batch files in the spool.", Num(s.spoolFiles)));
  fs.push_back(Gauge("spool_bytes", "bytes",
                     "Disk space of the batch files in the spool, in whole allocated blocks "
                     "(what output.spool_max_mb limits).",
                     Num(s.spoolBytes)));
  fs.push_back(Gauge("spool_oldest_age_seconds", "seconds",
                     "Age of the oldest batch in the spool; 0 when it is empty.",
                     Num(s.spoolOldestAgeSeconds)));
  {
    Family f{"last_delivery_timestamp_seconds", Kind::kGauge, "seconds",
             s.stdoutSink
                 ? "Unix time of the last batch written to standard output; absent until one is."
                 : "Unix time of the last batch the collector accepted; absent until one is.",
             {}};
    if (s.lastDeliverySeconds) f.samples.push_back(Sample{{}, Num(*s.lastDeliverySeconds)});
    fs.push_back(std::move(f));
  }
  fs.push_back(ByLabel("delivery_failures", Kind::kCounter,
                       "Failed delivery attempts by cause since start.", "cause",
                       s.deliveryFailures));
  fs.push_back(ByLabel("capture_kernel_drops", Kind::kCounter,
                       "Packets the kernel dropped by capture interface since start.",
                       "interface", s.kernelDrops));
  fs.push_back(ByLabel("parse_errors", Kind::kCounter,
                       "Records that could not be decoded, by source, since start.", "source",
                       s.parseErrors));
  {
    Family f{"aggregation_rows", Kind::kGauge, {}, "Rows held in the current aggregation window.",
             {}};
    f.samples.push_back(Sample{LabelText({{"kind", "dns"}}), Num(s.aggDNSRows)});
    f.samples.push_back(Sample{LabelText({{"kind", "flows"}}), Num(s.aggFlowRows)});
    fs.push_back(std::move(f));
  }
  if (!s.configHash.empty()) {
    fs.push_back(Family{"config", Kind::kInfo, {},
                        "The configuration in use: the first 12 hex digits of the SHA-256 of "
                        "its file.",
                        {Sample{LabelText({{"hash", s.configHash}}), "1"}}});
  }
  {
    Family when{"config_last_reload_timestamp_seconds", Kind::kGauge, "seconds",
                "Unix time of the last configuration reload; absent until one.", {}};
    Family ok{"config_last_reload_successful", Kind::kGauge, {},
              "1 when the last configuration reload was applied, 0 when it failed and the "
              "previous configuration stayed; absent until one.",
              {}};
    if (s.lastReload) {
      when.samples.push_back(Sample{{}, Num(s.lastReload->unixSeconds)});
      ok.samples.push_back(Sample{{}, s.lastReload->ok ? "1" : "0"});
    }
    fs.push_back(std::move(when));
    fs.push_back(std::move(ok));
  }
  if (s.process) {
    const Snapshot::Process& p = *s.process;
    auto standard = [&](std::string name, Kind kind, std::string unit, std::string help,
                        double v) {
      Family f{std::move(name), kind, std::move(unit), std::move(help), {Sample{{}, Num(v)}}};
      f.standard = true;
      fs.push_back(std::move(f));
    };
    standard("process_cpu_seconds", Kind::kCounter, "seconds",
             "Total user and system CPU time spent in seconds.", p.cpuSeconds);
    standard("process_resident_memory_bytes", Kind::kGauge, "bytes",
             "Resident memory size in bytes.", p.residentBytes);
    standard("process_virtual_memory_bytes", Kind::kGauge, "bytes",
             "Virtual memory size in bytes.", p.virtualBytes);
    standard("process_open_fds", Kind::kGauge, {}, "Number of open file descriptors.",
             p.openFds);
    standard("process_max_fds", Kind::kGauge, {}, "Maximum number of open file descriptors.",
             p.maxFds);
    standard("process_start_time_seconds", Kind::kGauge, "seconds",
             "Start time of the process since unix epoch in seconds.", p.startTimeSeconds);
  }
  return fs;
}

// Every sample name a family can produce, so that no extra clashes with it.
void Reserve(std::set<std::string>& taken, const std::string& name) {
  // For "sent" this takes sent, sent_total, sent_info and sent_created, so a gauge called
  // "sent_total" cannot imitate the counter's sample line.
  for (std::string_view suffix : {"", "_total", "_info", "_created"}) {
    taken.insert(name + std::string(suffix));
  }
}

bool ValidExtra(const Extra& e) {
  if (!ValidName(e.name)) return false;
  // Written as a negated >= because every ordered comparison with NaN is false, so a test for
  // `value < 0` would let NaN through.
  if (e.type == Extra::Type::kCounter && !(e.value >= 0)) return false;  // NaN too
  // The length test must come before compare: with name and unit both "bytes" the start position 5
  // - 5 - 1 would wrap round and compare would throw. For "lag_seconds" with "seconds" the
  // position is 11 - 7 - 1 = 3, where "_seconds" begins.
  if (!e.unit.empty() &&
      (!ValidName(e.unit) || e.name.size() <= e.unit.size() ||
       e.name.compare(e.name.size() - e.unit.size() - 1, std::string::npos, "_" + e.unit) != 0)) {
    return false;
  }
  std::set<std::string_view> names;
  for (const auto& [k, v] : e.labels) {
    // Prometheus reserves label names starting with two underscores for internal use; a name given
    // twice fails at the insert.
    if (!ValidName(k) || k.starts_with("__") || !names.insert(k).second) return false;
  }
  return true;
}

// Appends one family per new name. The first accepted series fixes kind, unit and help; a later
// one of the other kind, or with a label set already used, is dropped.
void AddExtras(const std::vector<Extra>& extras, std::vector<Family>& fs) {
  std::set<std::string> taken;
  for (const auto& f : fs) Reserve(taken, f.name);
  size_t firstExtra = fs.size();
  // Label sets already used per extra family, in a canonical (sorted) form.
  std::map<std::string, std::set<Labels>> seen;
  for (const auto& e : extras) {
    if (!ValidExtra(e)) continue;
    Kind kind = e.type == Extra::Type::kCounter ? Kind::kCounter : Kind::kGauge;
    // Searches only the families added by this function, so an extra can never add samples to a
    // built-in one; such a name falls through to the `taken` test and is skipped.
    auto it = std::find_if(fs.begin() + static_cast<std::ptrdiff_t>(firstExtra), fs.end(),
                           [&](const Family& f) { return f.name == e.name; });
    if (it == fs.end()) {
      // The "_total" test covers the reverse clash: a gauge extra "jobs_total" followed by a
      // counter "jobs" would otherwise put two families on the same sample name.
      if (taken.count(e.name) > 0 ||
          (kind == Kind::kCounter && taken.count(e.name + "_total") > 0)) {
        continue;
      }
      Reserve(taken, e.name);
      fs.push_back(Family{e.name, kind, e.unit, e.help, {}});
      // push_back may move the vector's storage, so the iterator from find_if cannot be kept.
      it = fs.end() - 1;
    } else if (it->kind != kind) {
      continue;
    }
    // Sorting a copy makes a=1,b=2 and b=2,a=1 the same set; the sample itself keeps the label
    // order of the first arrival.
    Labels canon = e.labels;
    std::sort(canon.begin(), canon.end());
    if (!seen[e.name].insert(canon).second) continue;
    it->samples.push_back(Sample{LabelText(e.labels), Num(e.value)});
  }
}

void Write(std::string& out, const Family& f, Format fmt) {
  std::string base = f.standard ? f.name : std::string(kPrefix) + f.name;
  std::string sample = base;
  if (f.kind == Kind::kCounter) sample += "_total";
  if (f.kind == Kind::kInfo) sample += "_info";
  if (fmt == Format::kOpenMetrics) {
    std::string_view type = f.kind == Kind::kCounter ? "counter"
                            : f.kind == Kind::kInfo  ? "info"
                                                     : "gauge";
    fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", base, type);
    if (!f.unit.empty()) fmt::format_to(std::back_inserter(out), "# UNIT {} {}\n", base, f.unit);
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n", base, Escape(f.help, true));
  } else {
    // The older format has no info type and names the family by its sample.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n", sample, Escape(f.help, false));
    fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", sample,
                   f.kind == Kind::kCounter ? "counter" : "gauge");
  }
  for (const auto& smp : f.samples) {
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", sample, smp.labels, smp.value);
  }
}

}  // namespace

std::string_view ContentType(Format f) {
  return f == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                   : "text/plain; version=0.0.4; charset=utf-8";
}

Format Negotiate(std::string_view accept) {
  // Media types are case-insensitive, hence the lower-cased copy; an empty header finds nothing
  // and gives Prometheus text.
  std::string lower = base::ToLowerCopy(accept);
  return lower.find("application/openmetrics-text") != std::string::npos ? Format::kOpenMetrics
                                                                         : Format::kPrometheus;
}

std::string Render(const Snapshot& s, Format f) {
  std::vector<Family> fs = BuiltIn(s);
  // Must follow BuiltIn: AddExtras takes whatever the list holds on entry as built in and reserves
  // those names.
  AddExtras(s.extras, fs);
  std::string out;
  out.reserve(4096);
  for (const auto& fam : fs) Write(out, fam, f);
  // The end marker has to be the last line; OpenMetrics parsers treat a page without it as cut
  // off.
  if (f == Format::kOpenMetrics) out.append("# EOF\n");
  return out;
}

}  // namespace metrics
