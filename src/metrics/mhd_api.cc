// Opens libmicrohttpd at run time and fills the table of its functions the
// metrics endpoint calls.
#include "metrics/mhd_api.h"

#include "base/dynlib.h"

namespace metrics {
namespace {

bool FillMHD(void* l, MHDAPI& t) {
  return base::LoadSymbol(l, "MHD_start_daemon", t.start_daemon) &&
         base::LoadSymbol(l, "MHD_stop_daemon", t.stop_daemon) &&
         base::LoadSymbol(l, "MHD_create_response_from_buffer", t.create_response_from_buffer) &&
         base::LoadSymbol(l, "MHD_add_response_header", t.add_response_header) &&
         base::LoadSymbol(l, "MHD_queue_response", t.queue_response) &&
         base::LoadSymbol(l, "MHD_destroy_response", t.destroy_response) &&
         base::LoadSymbol(l, "MHD_lookup_connection_value", t.lookup_connection_value);
}

base::LibraryTable<MHDAPI> mhdLib("libmicrohttpd.so.12", &FillMHD);

}  // namespace

base::Result<const MHDAPI*> LoadMHD() { return mhdLib.Load(); }

const MHDAPI& MHD() { return mhdLib.Get(); }

}  // namespace metrics
