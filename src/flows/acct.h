// The kernel's connection accounting switch, which decides whether destroy
// events carry byte counters. Read once at start; safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace flows {

inline constexpr const char* kAcctPath = "/proc/sys/net/netfilter/nf_conntrack_acct";

// True when the switch file holds exactly "1" once white space is trimmed;
// false for anything else. A file that cannot be read is an error whose text
// is the system's and names the path (the caller treats counters as off).
[[nodiscard]] base::Result<bool> AcctEnabled();
// Same, for another file (tests).
[[nodiscard]] base::Result<bool> AcctEnabledAt(const std::string& path);

}  // namespace flows
