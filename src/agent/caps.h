// Least privilege: the agent needs CAP_NET_ADMIN and CAP_NET_RAW only to open
// its kernel sockets and join the conntrack groups. Once that is done it
// gives up every capability, before any worker thread starts, so that the
// threads that parse what arrives from the network hold none.
//
// Threads: capabilities belong to a thread, and a new thread copies its
// creator's. Call from the main thread while it is still the only thread that
// will ever need to be trimmed (before the workers start).
#pragma once

#include "base/result.h"

namespace agent {

// Empties the calling thread's effective, permitted, inheritable and ambient
// capability sets. Lowering never needs a privilege, so this fails only on
// kernels that refuse the call: "drop capabilities: <cause>".
[[nodiscard]] base::Status DropCapabilities();

// The same, except that CAP_NET_ADMIN stays effective and permitted: for the
// one thread whose every request needs it (the periodic conntrack dumps).
// Fails like DropCapabilities, or when the thread did not hold it.
[[nodiscard]] base::Status KeepOnlyNetAdmin();

}  // namespace agent
