// The agent's run step: builds every component from the loaded configuration,
// serves until SIGINT or SIGTERM, and releases everything in reverse order.
//
// Threads: called once, from the main thread, which it keeps until the end.
#pragma once

#include <string>

#include "base/result.h"
#include "config/config.h"

namespace agent {

// Runs the agent until an orderly stop (no error) or a fatal error. `path` is
// kept for reloads, which read it with `opts`; `dryRun` prints events on
// stdout instead of delivering.
[[nodiscard]] base::Status run(const config::Config& cfg, const std::string& path, bool dryRun,
                               const config::LoadOptions& opts = {});

}  // namespace agent
