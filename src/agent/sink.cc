#include "agent/sink.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "output/http_sink.h"
#include "output/nats_sink.h"
#include "output/stdout_sink.h"
#include "output/syslog_sink.h"

namespace agent {

namespace {

void logTokenFileWarning(const base::Error& e) {
  base::LogWarning(fmt::format(
      "output.token_file changed but cannot be used; keeping the previous token: {}", e.text()));
}

}  // namespace

output::NATSOptions natsOptions(const config::Config& cfg) {
  output::NATSOptions o;
  o.Servers = cfg.Output.NATS.Servers;
  o.Subject = cfg.Output.NATS.Subject;
  o.Stream = cfg.Output.NATS.Stream;
  o.Host = cfg.HostName;
  o.CredsFile = cfg.Output.NATS.CredsFile;
  o.Token = cfg.Output.Token;
  o.TokenFile = cfg.Output.TokenFile;
  o.OnWarning = logTokenFileWarning;
  o.CAFile = cfg.Output.CAFile;
  o.TLSVerify = cfg.Output.TLSVerify;
  o.ClientCert = cfg.Output.ClientCert;
  o.ClientKey = cfg.Output.ClientKey;
  if (cfg.Exclude.Self) o.SelfEndpoints = cfg.Exclude.natsServers;
  o.Timeout = std::chrono::seconds(cfg.Output.TimeoutSec);
  o.OwnsLibrary = true;
  return o;
}

base::Result<std::shared_ptr<output::Sink>> makeSink(const config::Config& cfg, bool dryRun,
                                                     bool logTLS) {
  using config::OutputMode;
  if (dryRun || cfg.Output.mode == OutputMode::kStdout) {
    return std::make_shared<output::StdoutSink>(1);
  }
  if (cfg.Output.mode == OutputMode::kCollector || cfg.Output.mode == OutputMode::kIngest) {
    output::TLSOptions tls;
    tls.CAFile = cfg.Output.CAFile;
    tls.Verify = cfg.Output.TLSVerify;
    output::HTTPOptions http;
    http.Compress = *output::ParseCompression(cfg.Output.Compression);
    http.Body = cfg.Output.Body == "ndjson" ? output::BodyForm::kNDJSON : output::BodyForm::kArray;
    http.TokenFile = cfg.Output.TokenFile;
    http.ClientCert = cfg.Output.ClientCert;
    http.ClientKey = cfg.Output.ClientKey;
    http.MaxInFlight = static_cast<int>(cfg.Output.MaxInFlight);
    http.OnWarning = logTokenFileWarning;
    auto sink = output::NewHTTPSink(cfg.Output.URL, cfg.Output.Token,
                                    std::chrono::seconds(cfg.Output.TimeoutSec), tls, http);
    if (!sink) return base::Fail(sink.error());
    if (logTLS) {
      const bool verified = !tls.CAFile.empty() || tls.Verify;
      base::Log(verified ? base::LogLevel::kInfo : base::LogLevel::kWarning,
                fmt::format("TLS: {}", tls.Mode()));
    }
    return std::shared_ptr<output::Sink>(std::move(*sink));
  }
  if (cfg.Output.mode == OutputMode::kSyslog) {
    output::SyslogOptions o;
    o.Host = cfg.Output.Syslog.address.Host;
    o.Port = cfg.Output.Syslog.address.Port;
    o.Transport = *output::ParseSyslogTransport(cfg.Output.Syslog.Transport);
    o.Facility = cfg.Output.Syslog.facility;
    o.Timeout = std::chrono::seconds(cfg.Output.TimeoutSec);
    o.TLS.CAFile = cfg.Output.CAFile;
    o.TLS.Verify = cfg.Output.TLSVerify;
    o.ClientCert = cfg.Output.ClientCert;
    o.ClientKey = cfg.Output.ClientKey;
    auto sink = output::NewSyslogSink(o);
    if (!sink) return base::Fail(sink.error());
    if (logTLS && o.Transport == output::SyslogTransport::kTLS) {
      const bool verified = !o.TLS.CAFile.empty() || o.TLS.Verify;
      base::Log(verified ? base::LogLevel::kInfo : base::LogLevel::kWarning,
                fmt::format("TLS: {}", o.TLS.Mode()));
    }
    return std::shared_ptr<output::Sink>(std::move(*sink));
  }
  if (cfg.Output.mode == OutputMode::kNATS) {
    const output::NATSOptions o = natsOptions(cfg);
    auto sink = output::NewNATSSink(o);
    if (!sink) return base::Fail(sink.error());
    if (logTLS && o.Servers.front().rfind("tls://", 0) == 0) {
      const output::TLSOptions tls{o.CAFile, o.TLSVerify};
      const bool verified = !tls.CAFile.empty() || tls.Verify;
      base::Log(verified ? base::LogLevel::kInfo : base::LogLevel::kWarning,
                fmt::format("TLS: {}", tls.Mode()));
    }
    return std::shared_ptr<output::Sink>(std::move(*sink));
  }
  return base::Fail(
      fmt::format("output mode {} is not implemented in this build", base::Quote(cfg.Output.Mode)));
}

}  // namespace agent
