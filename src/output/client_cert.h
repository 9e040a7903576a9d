// The check of a client certificate and its key before the agent uses them
// for TLS to the collector.
//
// Pure and safe from any thread; meant for start-up and -check-config.
#pragma once

#include <string>

#include "base/result.h"

namespace output {

// Both files must be readable PEM, the key readable by its owner only, and
// the key must belong to the certificate. Errors name the setting and the
// path, never anything of the key's content:
//   "read output.client_cert: <cause>", "read output.client_key: <cause>",
//   "output.client_cert \"<path>\" contains no usable certificate",
//   "output.client_key \"<path>\" contains no usable private key",
//   "output.client_key \"<path>\" is readable by group or others (mode 0644); allow its owner only (chmod 600)",
//   "output.client_key \"<path>\" does not match output.client_cert \"<path>\"".
[[nodiscard]] base::Status CheckClientCertificate(const std::string& certPath,
                                                  const std::string& keyPath);

}  // namespace output
