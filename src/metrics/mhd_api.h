// libmicrohttpd, opened at run time the first time the metrics endpoint
// starts.
//
// The agent is not linked against libmicrohttpd: without a metrics endpoint
// it never touches it, and its closure (GnuTLS and what that pulls in) would
// otherwise cost resident memory at idle. The endpoint calls the library only
// through the table LoadMHD returns.
#pragma once

#include <microhttpd.h>

#include "base/result.h"

namespace metrics {

struct MHDAPI {
  decltype(&MHD_start_daemon) start_daemon = nullptr;
  decltype(&MHD_stop_daemon) stop_daemon = nullptr;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&MHD_add_response_header) add_response_header = nullptr;
  decltype(&MHD_queue_response) queue_response = nullptr;
  decltype(&MHD_destroy_response) destroy_response = nullptr;
  decltype(&MHD_lookup_connection_value) lookup_connection_value = nullptr;
};

// Opens libmicrohttpd.so.12 and looks up every function of MHDAPI, once per
// process; the library then stays loaded for good. Safe from any thread. A
// failure (library missing, a function absent) is the dynamic loader's own
// message, naming the library, and the next call tries again.
[[nodiscard]] base::Result<const MHDAPI*> LoadMHD();

// The table LoadMHD filled; only for code that runs after a LoadMHD call
// succeeded (a daemon's callbacks, stopping a daemon).
const MHDAPI& MHD();

}  // namespace metrics
