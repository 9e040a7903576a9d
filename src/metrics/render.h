// The text exposition of a Snapshot: OpenMetrics 1.0.0 for scrapers that ask
// for it, the older Prometheus text format 0.0.4 for everything else.
//
// Every family is named "ferrowatch_<name>"; counters carry "_total" on
// their samples, build information is an info family ("_info" sample). Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "metrics/snapshot.h"

namespace metrics {

enum class Format { kOpenMetrics, kPrometheus };

// "application/openmetrics-text; version=1.0.0; charset=utf-8" or
// "text/plain; version=0.0.4; charset=utf-8".
std::string_view ContentType(Format f);

// The format to answer a request with, from its Accept header (may be empty):
// OpenMetrics when the client lists it, Prometheus text otherwise.
Format Negotiate(std::string_view accept);

// The page for `s`. OpenMetrics output ends with "# EOF\n".
std::string Render(const Snapshot& s, Format f = Format::kOpenMetrics);

}  // namespace metrics
