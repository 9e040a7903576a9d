// Opens libmicrohttpd at run time and fills the table of its functions the
// metrics endpoint calls.
#include "metrics/mhd_api.h"

#include <mutex>

#include "base/dynlib.h"

namespace metrics {
namespace {

constexpr const char* kLibrary = "libmicrohttpd.so.12";

std::mutex loadMu;
// Written once, under loadMu, before `loaded` is set; never written again.
MHDAPI api;
bool loaded = false;

}  // namespace

base::Result<const MHDAPI*> LoadMHD() {
  std::lock_guard<std::mutex> lk(loadMu);
  if (loaded) return &api;
  MHDAPI t;
  auto lib = base::OpenLibrary(kLibrary, [&t](void* l) {
    return base::LoadSymbol(l, "MHD_start_daemon", t.start_daemon) &&
           base::LoadSymbol(l, "MHD_stop_daemon", t.stop_daemon) &&
           base::LoadSymbol(l, "MHD_create_response_from_buffer",
                            t.create_response_from_buffer) &&
           base::LoadSymbol(l, "MHD_add_response_header", t.add_response_header) &&
           base::LoadSymbol(l, "MHD_queue_response", t.queue_response) &&
           base::LoadSymbol(l, "MHD_destroy_response", t.destroy_response) &&
           base::LoadSymbol(l, "MHD_lookup_connection_value", t.lookup_connection_value);
  });
  if (!lib) return base::Fail(lib.error());
  api = t;
  loaded = true;
  return &api;
}

const MHDAPI& MHD() { return api; }

}  // namespace metrics
