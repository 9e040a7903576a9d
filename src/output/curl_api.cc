// Opens libcurl at run time and fills the table of its functions the HTTP
// sink calls.
#include "output/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace output {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::mutex loadMu;
// Written once, under loadMu, before `loaded` is set; never written again.
CurlAPI api;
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

base::Result<const CurlAPI*> LoadCurl() {
  std::lock_guard<std::mutex> lk(loadMu);
  if (loaded) return &api;
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return base::Fail(loaderError());
  CurlAPI t;
  const bool ok = lookup(lib, "curl_global_init", t.global_init) &&
                  lookup(lib, "curl_easy_init", t.easy_init) &&
                  lookup(lib, "curl_easy_setopt", t.easy_setopt) &&
                  lookup(lib, "curl_easy_perform", t.easy_perform) &&
                  lookup(lib, "curl_easy_getinfo", t.easy_getinfo) &&
                  lookup(lib, "curl_easy_cleanup", t.easy_cleanup) &&
                  lookup(lib, "curl_easy_strerror", t.easy_strerror) &&
                  lookup(lib, "curl_slist_append", t.slist_append) &&
                  lookup(lib, "curl_slist_free_all", t.slist_free_all);
  if (!ok) {
    std::string err = loaderError();
    dlclose(lib);
    return base::Fail(std::move(err));
  }
  // Not thread-safe in libcurl, and needed once: done here, under the lock,
  // before any handle exists. A failed global init is not reported on its
  // own: curl_easy_init then fails, and the sink reports that.
  (void)t.global_init(CURL_GLOBAL_DEFAULT);
  api = t;
  loaded = true;
  return &api;
}

}  // namespace output
