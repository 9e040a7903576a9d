// The sink the output settings ask for, built without connecting anywhere:
// the one place that knows which output modes this build implements.
//
// Threads: any; the sink it returns is handed to the writer.
#pragma once

#include <memory>

#include "base/result.h"
#include "config/config.h"
#include "output/nats_sink.h"
#include "output/sink.h"

namespace agent {

// The standard output sink for a dry run or mode "stdout"; the HTTP sink for
// "collector" and "ingest" and the syslog sink for "syslog" (their CA file
// read and checked here); the NATS sink for "nats", which alone connects
// (NewNATSSink checks the stream at start); else "output mode %q is not implemented in this
// build". With `logTLS` the certificate checking of a TLS sink is logged
// ("TLS: ...", a WARNING when nothing is verified).
[[nodiscard]] base::Result<std::shared_ptr<output::Sink>> makeSink(const config::Config& cfg,
                                                                   bool dryRun, bool logTLS);

// The NATS sink's options from the output settings.
output::NATSOptions natsOptions(const config::Config& cfg);

}  // namespace agent
