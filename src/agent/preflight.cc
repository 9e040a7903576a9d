#include "agent/preflight.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "agent/sink.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "capture/dns.h"

namespace agent {
namespace {

// The endpoint is bound once every capability is gone, whichever user runs
// the agent (root included), so a port below the namespace's unprivileged
// start is refused at start with "Permission denied".
base::Status CheckMetricsPort(const std::string& listen) {
  if (listen.empty()) return {};
  // The rules have already accepted the value, so it ends in ":<port>".
  const std::string_view port = std::string_view(listen).substr(listen.rfind(':') + 1);
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return {};
  const std::optional<uint32_t> lowest = UnprivilegedPortStart();
  if (!lowest || n >= *lowest) return {};
  return base::Fail(fmt::format(
      "metrics.listen port must be >= {} to be bound without privileges "
      "(net.ipv4.ip_unprivileged_port_start), got {}",
      *lowest, base::Quote(port)));
}

}  // namespace

std::optional<uint32_t> UnprivilegedPortStart() {
  auto text = base::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (!text) return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end == text->data()) return std::nullopt;
  return n;
}

base::Status Preflight(const config::Config& cfg, bool dryRun) {
  // Building the sink connects nowhere: it reads the CA file and sets up a
  // client handle, then is dropped.
  // The NATS sink connects when built: only the files it reads are checked.
  if (!dryRun && cfg.Output.mode == config::OutputMode::kNATS) {
    if (auto st = output::CheckNATSFiles(natsOptions(cfg)); !st) return st;
  } else if (auto sink = makeSink(cfg, dryRun, false); !sink) {
    return base::Fail(sink.error());
  }
  if (cfg.Capture.DNS.Enabled) {
    if (auto st = capture::CheckInterfaces(cfg.Capture.DNS.Interfaces); !st) return st;
  }
  return CheckMetricsPort(cfg.Metrics.Listen);
}

}  // namespace agent
