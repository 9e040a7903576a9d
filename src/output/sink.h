// The destination of the output pipeline.
//
// A `Sink` receives batch bodies (one compact JSON array of event objects) from
// the writer task. `Deliver` is called by that one task only, one call at a
// time; `Describe` reads only what the sink was built with and may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace output {

class Sink {
 public:
  virtual ~Sink() = default;

  // Hands one batch body to the destination. No error means the destination
  // has accepted the whole batch; any error makes the writer spool the body.
  [[nodiscard]] virtual base::Status Deliver(std::string_view body) = 0;

  // Short text naming the destination ("stdout", "http <url>").
  virtual std::string Describe() const = 0;
};

}  // namespace output
