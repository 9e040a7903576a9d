// The rule of the `metrics.listen` setting (where the metrics endpoint
// listens, as host:port), kept with the other settings' rules and shared with
// the endpoint, which splits the value it binds. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace config {

// Empty means off. The host is an IPv4 address, a bracketed IPv6 address
// ("[::1]:9100"), a host name ("localhost:9100") or nothing at all
// (":9100", every address). The endpoint listens on exactly the address the
// operator writes, so it is reachable from other hosts only when a
// non-loopback or wildcard address is written out.
struct ListenAddr {
  std::string host;  // without brackets; empty for every address
  uint16_t port = 0;
};

// Checks a `metrics.listen` value the way the configuration loader checks
// its other settings; the messages name the key ("metrics.listen must be
// host:port, got \"x\""). Empty is valid (off). Port 0 is not: a scraper
// needs a known port.
base::Status ValidateListen(std::string_view listen);

// Splits a valid value (port 0 allowed, for tests that want a free port).
base::Result<ListenAddr> ParseListen(std::string_view listen);

}  // namespace config
