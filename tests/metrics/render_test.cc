#include "metrics/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "metrics/om.h"

namespace metrics {
namespace {

using metrics_test::Hex;
using metrics_test::RunParser;

// The counters set here are nonzero and all different, so a value printed under the wrong name
// shows up. The rest keep their defaults: the first case expects lines with 0 for them, and no
// conntrack or delivery time samples.
Snapshot Base() {
  Snapshot s;
  s.version = "0.5.6";
  s.uptimeSeconds = 2;
  s.flowsEmitted = 8;
  s.dnsEmitted = 4;
  s.sent = 13;
  return s;
}

// The process id keeps test processes that run at the same time apart. Within one process the name
// is the same on each call, so two parses must not overlap.
std::string TempPath() {
  return ::testing::TempDir() + "metrics_page_" + std::to_string(getpid()) + ".txt";
}

metrics_test::Parsed ParseText(const std::string& text) {
  std::string path = TempPath();
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the parser opens it. Binary mode keeps the bytes as rendered.
  std::ofstream(path, std::ios::binary) << text;
  auto p = RunParser(path);
  unlink(path.c_str());
  return p;
}

Extra Gauge(std::string name, std::vector<std::pair<std::string, std::string>> labels,
            double v) {
  // The empty string is the unit. Cases that need a unit build the Extra themselves.
  return Extra{std::move(name), "An extra gauge.", Extra::Type::kGauge, "", std::move(labels), v};
}

Extra Counter(std::string name, std::vector<std::pair<std::string, std::string>> labels,
              double v) {
  return Extra{std::move(name), "An extra counter.", Extra::Type::kCounter, "", std::move(labels),
               v};
}

// One row of the table: `change` edits a fresh Base() snapshot, which is then rendered in
// `format`.
struct Case {
  std::string name;
  std::function<void(Snapshot&)> change;
  Format format;
  std::vector<std::string> present;  // whole lines
  std::vector<std::string> absent;   // substrings
};

TEST(Render, Cases) {
  const std::vector<Case> cases = {
      {"heartbeat counters, info and units",
       [](Snapshot&) {},
       Format::kOpenMetrics,
       {"# TYPE ferrowatch_sent counter", "ferrowatch_sent_total 13",
        "ferrowatch_flows_emitted_total 8", "ferrowatch_dns_emitted_total 4",
        "ferrowatch_dropped_packets_total 0", "ferrowatch_netlink_enobufs_total 0",
        "# TYPE ferrowatch_build info", "ferrowatch_build_info{version=\"0.5.6\"} 1",
        "# TYPE ferrowatch_uptime_seconds gauge", "# UNIT ferrowatch_uptime_seconds seconds",
        "ferrowatch_uptime_seconds 2", "# UNIT ferrowatch_spool_bytes bytes",
        "ferrowatch_aggregation_rows{kind=\"dns\"} 0",
        "ferrowatch_aggregation_rows{kind=\"flows\"} 0"},
       // Without a watcher the conntrack counters are absent, as in the
       // heartbeat; without a delivery there is no timestamp to show.
       {"ferrowatch_ct_new", "ferrowatch_ct_destroy",
        "\nferrowatch_last_delivery_timestamp_seconds "}},
      {"empty maps keep their family, without samples",
       [](Snapshot&) {},
       Format::kOpenMetrics,
       {"# TYPE ferrowatch_delivery_failures counter",
        "# TYPE ferrowatch_capture_kernel_drops counter", "# TYPE ferrowatch_parse_errors counter"},
       {"ferrowatch_delivery_failures_total", "ferrowatch_capture_kernel_drops_total",
        "ferrowatch_parse_errors_total"}},
      {"maps in key order, conntrack and delivery time present",
       [](Snapshot& s) {
         s.deliveryFailures = {{"timeout", 2}, {"http_5xx", 7}, {"network", 1}};
         s.kernelDrops = {{"eth0", 5}, {"lo", 0}};
         s.parseErrors = {{"dns", 3}};
         s.conntrack = Snapshot::Conntrack{3, 5};
         s.lastDeliverySeconds = 1765789743.251;
         s.spoolOldestAgeSeconds = 12.5;
         s.aggFlowRows = 17;
       },
       Format::kOpenMetrics,
       {"ferrowatch_delivery_failures_total{cause=\"http_5xx\"} 7",
        "ferrowatch_delivery_failures_total{cause=\"network\"} 1",
        "ferrowatch_delivery_failures_total{cause=\"timeout\"} 2",
        "ferrowatch_capture_kernel_drops_total{interface=\"eth0\"} 5",
        "ferrowatch_capture_kernel_drops_total{interface=\"lo\"} 0",
        "ferrowatch_parse_errors_total{source=\"dns\"} 3", "ferrowatch_ct_new_total 3",
        "ferrowatch_ct_destroy_total 5",
        "ferrowatch_last_delivery_timestamp_seconds 1765789743.251",
        "ferrowatch_spool_oldest_age_seconds 12.5",
        "ferrowatch_aggregation_rows{kind=\"flows\"} 17"},
       {}},
      {"label values escaped, invalid UTF-8 replaced",
       [](Snapshot& s) {
         s.kernelDrops = {{"a\"b\\c\nd", 1}, {std::string("eth\xff", 4), 2}, {"", 3}};
         s.version = "1.0 \"rc\"";
       },
       Format::kOpenMetrics,
       {"ferrowatch_capture_kernel_drops_total{interface=\"a\\\"b\\\\c\\nd\"} 1",
        "ferrowatch_capture_kernel_drops_total{interface=\"eth\xEF\xBF\xBD\"} 2",
        "ferrowatch_capture_kernel_drops_total{interface=\"\"} 3",
        "ferrowatch_build_info{version=\"1.0 \\\"rc\\\"\"} 1"},
       {}},
      {"extras: one family per name, bad ones left out",
       [](Snapshot& s) {
         s.extras = {
             Counter("attrib_lookups", {{"result", "hit"}}, 10),
             Gauge("dns_health", {}, 1),
             Counter("attrib_lookups", {{"result", "miss"}}, 4),
             Counter("attrib_lookups", {{"result", "hit"}}, 99),  // same series again
             Gauge("attrib_lookups", {{"result", "other"}}, 1),   // other type
             Counter("sent", {}, 1),                               // a built-in's name
             Gauge("sent_total", {}, 1),                           // a built-in's sample
             Gauge("bad-name", {}, 1),
             Gauge("x", {{"__reserved", "v"}}, 1),
             Gauge("y", {{"a", "1"}, {"a", "2"}}, 1),  // repeated label name
             Counter("neg", {}, -1),
             Counter("nan", {}, std::nan("")),
             Extra{"wait_seconds", "Wait.", Extra::Type::kGauge, "seconds", {}, 0.25},
             Extra{"wait", "Unit not in name.", Extra::Type::kGauge, "seconds", {}, 1},
             Gauge("level", {{"k", "inf"}}, std::numeric_limits<double>::infinity()),
             Gauge("level", {{"k", "nan"}}, std::nan("")),
         };
       },
       Format::kOpenMetrics,
       {"# TYPE ferrowatch_attrib_lookups counter",
        "ferrowatch_attrib_lookups_total{result=\"hit\"} 10",
        "ferrowatch_attrib_lookups_total{result=\"miss\"} 4", "ferrowatch_dns_health 1",
        "# UNIT ferrowatch_wait_seconds seconds", "ferrowatch_wait_seconds 0.25",
        "ferrowatch_level{k=\"inf\"} +Inf", "ferrowatch_level{k=\"nan\"} NaN"},
       {"} 99", "result=\"other\"", "bad-name", "__reserved", "ferrowatch_y", "ferrowatch_neg", "ferrowatch_nan",
        "ferrowatch_wait ", "# TYPE ferrowatch_sent_total", "ferrowatch_sent_total 1\n"}},
      // The spool's count goes down as batches are replayed: a gauge whose
      // name says what it counts, never a _total.
      {"spooled events are a level",
       [](Snapshot& s) { s.spooled = 3; },
       Format::kOpenMetrics,
       {"# TYPE ferrowatch_spooled_events gauge", "ferrowatch_spooled_events 3",
        "# HELP ferrowatch_spool_bytes Disk space of the batch files in the spool, in whole "
        "allocated blocks (what output.spool_max_mb limits)."},
       {"ferrowatch_spooled_total", "TYPE ferrowatch_spooled counter"}},
      {"help texts name the destination in use",
       [](Snapshot& s) { s.stdoutSink = true; },
       Format::kOpenMetrics,
       {"# HELP ferrowatch_sent Events written to standard output since start.",
        "# HELP ferrowatch_last_delivery_timestamp_seconds Unix time of the last batch written "
        "to standard output; absent until one is."},
       {"collector"}},
      {"the collector's help texts",
       [](Snapshot&) {},
       Format::kOpenMetrics,
       {"# HELP ferrowatch_sent Events the collector accepted since start."},
       {"standard output"}},
      {"configuration hash and the last reload",
       [](Snapshot& s) {
         s.configHash = "c37b179b1244";
         s.lastReload = Snapshot::Reload{1765789743.5, false};
       },
       Format::kOpenMetrics,
       {"# TYPE ferrowatch_config info", "ferrowatch_config_info{hash=\"c37b179b1244\"} 1",
        "ferrowatch_config_last_reload_timestamp_seconds 1765789743.5",
        "ferrowatch_config_last_reload_successful 0"},
       {}},
      {"no reload yet: the families stay, without samples",
       [](Snapshot&) {},
       Format::kOpenMetrics,
       {"# TYPE ferrowatch_config_last_reload_successful gauge"},
       {"\nferrowatch_config_last_reload_successful ", "ferrowatch_config_info"}},
      {"standard process families, without the agent's prefix",
       [](Snapshot& s) {
         s.process = Snapshot::Process{1.5, 4096, 8192, 12, 1024, 1765789000};
       },
       Format::kOpenMetrics,
       {"# TYPE process_cpu_seconds counter", "# UNIT process_cpu_seconds seconds",
        "process_cpu_seconds_total 1.5", "process_resident_memory_bytes 4096",
        "process_virtual_memory_bytes 8192", "process_open_fds 12", "process_max_fds 1024",
        "process_start_time_seconds 1765789000"},
       {"ferrowatch_process"}},
      {"process families in Prometheus text",
       [](Snapshot& s) { s.process = Snapshot::Process{1.5, 4096, 8192, 12, 1024, 1765789000}; },
       Format::kPrometheus,
       {"# TYPE process_cpu_seconds_total counter", "process_cpu_seconds_total 1.5",
        "# TYPE process_open_fds gauge"},
       {}},
      {"Prometheus text: no info, unit or end marker; family named by its sample",
       [](Snapshot& s) { s.deliveryFailures = {{"network", 1}}; },
       Format::kPrometheus,
       {"# TYPE ferrowatch_sent_total counter", "ferrowatch_sent_total 13",
        "# TYPE ferrowatch_build_info gauge", "ferrowatch_build_info{version=\"0.5.6\"} 1",
        "# TYPE ferrowatch_uptime_seconds gauge",
        "ferrowatch_delivery_failures_total{cause=\"network\"} 1"},
       {"# EOF", "# UNIT", " info\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = Base();
    c.change(s);
    std::string page = Render(s, c.format);
    std::set<std::string> lines;
    for (size_t start = 0; start < page.size();) {
      size_t nl = page.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "last line without a newline";
      lines.insert(page.substr(start, nl - start));
      start = nl + 1;
    }
    for (const auto& want : c.present) EXPECT_EQ(lines.count(want), 1u) << want << "\n" << page;
    for (const auto& not_want : c.absent) {
      EXPECT_EQ(page.find(not_want), std::string::npos) << not_want << "\n" << page;
    }
    if (c.format == Format::kOpenMetrics) {
      EXPECT_TRUE(page.ends_with("\n# EOF\n"));
      EXPECT_EQ(page.find("# EOF"), page.size() - 6);
      // Every page, extras and odd labels included, must satisfy a strict
      // parser: metadata before samples, families contiguous, names unique.
      auto parsed = ParseText(page);
      if (parsed.rc != 3) {
        EXPECT_EQ(parsed.rc, 0) << parsed.raw << "\n" << page;
      }
    }
  }
}

// The parser sees exactly the values and label bytes that went in.
TEST(Render, ParserRoundTrip) {
  Snapshot s = Base();
  s.conntrack = Snapshot::Conntrack{3, 5};
  s.queueDepth = 42;
  s.spoolFiles = 2;
  s.spoolBytes = 1 << 20;
  s.spoolOldestAgeSeconds = 31.5;
  s.lastDeliverySeconds = 1765789743.25;
  s.deliveryFailures = {{"http_4xx", 1}, {"network", 2}};
  const std::string odd = "we\"ird\\name\nwith ünïcode";
  s.kernelDrops = {{"eth0", 5}, {odd, 6}};
  s.parseErrors = {{"conntrack", 9}};
  s.aggFlowRows = 11;
  s.aggDNSRows = 12;
  s.extras = {Counter("attrib_lookups", {{"result", "hit"}}, 10)};
  auto p = ParseText(Render(s));
  SKIP_WITHOUT_PARSER(p);
  ASSERT_EQ(p.rc, 0) << p.raw;

  const std::vector<std::string> want = {
      "F|ferrowatch_build|info||" + Hex("Build information of the running agent."),
      "S|ferrowatch_build_info|version=" + Hex("0.5.6") + "|1.0",
      "F|ferrowatch_sent|counter||" + Hex("Events the collector accepted since start."),
      "S|ferrowatch_sent_total||13.0",
      "S|ferrowatch_ct_new_total||3.0",
      "S|ferrowatch_ct_destroy_total||5.0",
      "S|ferrowatch_queue_depth||42.0",
      "S|ferrowatch_spool_files||2.0",
      "F|ferrowatch_spool_bytes|gauge|bytes|" +
          Hex("Disk space of the batch files in the spool, in whole allocated blocks (what "
              "output.spool_max_mb limits)."),
      "S|ferrowatch_spool_bytes||1048576.0",
      "S|ferrowatch_spool_oldest_age_seconds||31.5",
      "S|ferrowatch_last_delivery_timestamp_seconds||1765789743.25",
      "S|ferrowatch_delivery_failures_total|cause=" + Hex("http_4xx") + "|1.0",
      "S|ferrowatch_delivery_failures_total|cause=" + Hex("network") + "|2.0",
      "S|ferrowatch_capture_kernel_drops_total|interface=" + Hex("eth0") + "|5.0",
      "S|ferrowatch_capture_kernel_drops_total|interface=" + Hex(odd) + "|6.0",
      "S|ferrowatch_parse_errors_total|source=" + Hex("conntrack") + "|9.0",
      "S|ferrowatch_aggregation_rows|kind=" + Hex("flows") + "|11.0",
      "S|ferrowatch_aggregation_rows|kind=" + Hex("dns") + "|12.0",
      "S|ferrowatch_attrib_lookups_total|result=" + Hex("hit") + "|10.0",
      "F|ferrowatch_uptime_seconds|gauge|seconds|" + Hex("Seconds since the agent started."),
  };
  for (const auto& w : want) EXPECT_EQ(p.lines.count(w), 1u) << w << "\n" << p.raw;
}

TEST(Render, Negotiate) {
  struct {
    std::string_view accept;
    Format want;
  } cases[] = {
      {"", Format::kPrometheus},
      {"*/*", Format::kPrometheus},
      {"text/plain;version=0.0.4", Format::kPrometheus},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"Application/OpenMetrics-Text; version=1.0.0", Format::kOpenMetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;
  EXPECT_EQ(ContentType(Format::kOpenMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kPrometheus), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace metrics
