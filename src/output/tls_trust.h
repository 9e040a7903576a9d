// The certificates trusted for a destination's TLS: the usable certificates
// of output.ca_file, loaded once when a sink is built. Safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace output {

// The PEM text of every usable certificate in `caFile` (blocks of type
// CERTIFICATE without headers whose content parses; keys and broken blocks
// are passed over). Errors: "read output.ca_file: <cause>" and
// "output.ca_file \"<path>\" contains no usable certificate".
[[nodiscard]] base::Result<std::string> LoadTrustedPEM(const std::string& caFile);

}  // namespace output
