#include "agent/sink.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "output/http_sink.h"
#include "output/stdout_sink.h"
#include "output/syslog_sink.h"

namespace agent {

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
    http.compression = *output::ParseCompression(cfg.Output.Compression);
    http.body = cfg.Output.Body == "ndjson" ? output::BodyForm::kNDJSON : output::BodyForm::kArray;
    http.TokenFile = cfg.Output.TokenFile;
    http.ClientCert = cfg.Output.ClientCert;
    http.ClientKey = cfg.Output.ClientKey;
    http.MaxInFlight = static_cast<int>(cfg.Output.MaxInFlight);
    http.onWarning = [](const base::Error& e) {
      base::LogWarning(fmt::format(
          "output.token_file changed but cannot be used; keeping the previous token: {}",
          e.text()));
    };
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
    o.host = cfg.Output.Syslog.address.Host;
    o.port = cfg.Output.Syslog.address.Port;
    o.transport = *output::ParseSyslogTransport(cfg.Output.Syslog.Transport);
    o.facility = cfg.Output.Syslog.facility;
    o.timeout = std::chrono::seconds(cfg.Output.TimeoutSec);
    o.tls.CAFile = cfg.Output.CAFile;
    o.tls.Verify = cfg.Output.TLSVerify;
    o.clientCert = cfg.Output.ClientCert;
    o.clientKey = cfg.Output.ClientKey;
    auto sink = output::NewSyslogSink(o);
    if (!sink) return base::Fail(sink.error());
    if (logTLS && o.transport == output::SyslogTransport::kTLS) {
      const bool verified = !o.tls.CAFile.empty() || o.tls.Verify;
      base::Log(verified ? base::LogLevel::kInfo : base::LogLevel::kWarning,
                fmt::format("TLS: {}", o.tls.Mode()));
    }
    return std::shared_ptr<output::Sink>(std::move(*sink));
  }
  return base::Fail(
      fmt::format("output mode {} is not implemented in this build", base::Quote(cfg.Output.Mode)));
}

}  // namespace agent
