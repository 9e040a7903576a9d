// Opens libmicrohttpd at run time and fills the table of its functions the
// metrics endpoint calls.
#include "metrics/mhd_api.h"

#include <dlfcn.h>

#include <mutex>

namespace metrics {
namespace {

constexpr const char* kLibrary = "libmicrohttpd.so.12";

std::mutex loadMu;
// Written once, under loadMu, before `loaded` is set; never written again.
MHDAPI api;
bool loaded = false;

std::string loaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

template <typename F>
bool lookup(void* lib, const char* name, F& fn) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  fn = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

base::Result<const MHDAPI*> LoadMHD() {
  std::lock_guard<std::mutex> lk(loadMu);
  if (loaded) return &api;
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return base::Fail(loaderError());
  MHDAPI t;
  const bool ok =
      lookup(lib, "MHD_start_daemon", t.start_daemon) &&
      lookup(lib, "MHD_stop_daemon", t.stop_daemon) &&
      lookup(lib, "MHD_create_response_from_buffer", t.create_response_from_buffer) &&
      lookup(lib, "MHD_add_response_header", t.add_response_header) &&
      lookup(lib, "MHD_queue_response", t.queue_response) &&
      lookup(lib, "MHD_destroy_response", t.destroy_response) &&
      lookup(lib, "MHD_lookup_connection_value", t.lookup_connection_value);
  if (!ok) {
    std::string err = loaderError();
    dlclose(lib);
    return base::Fail(std::move(err));
  }
  api = t;
  loaded = true;
  return &api;
}

const MHDAPI& MHD() { return api; }

}  // namespace metrics
