// Opens libcurl at run time and fills the table of its functions the HTTP
// sink calls.
#include "output/curl_api.h"

#include <mutex>

#include "base/dynlib.h"

namespace output {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

std::mutex loadMu;
// Written once, under loadMu, before `loaded` is set; never written again.
CurlAPI api;
bool loaded = false;

}  // namespace

base::Result<const CurlAPI*> LoadCurl() {
  std::lock_guard<std::mutex> lk(loadMu);
  if (loaded) return &api;
  CurlAPI t;
  auto lib = base::OpenLibrary(kLibrary, [&t](void* l) {
    return base::LoadSymbol(l, "curl_global_init", t.global_init) &&
           base::LoadSymbol(l, "curl_easy_init", t.easy_init) &&
           base::LoadSymbol(l, "curl_easy_setopt", t.easy_setopt) &&
           base::LoadSymbol(l, "curl_easy_perform", t.easy_perform) &&
           base::LoadSymbol(l, "curl_easy_getinfo", t.easy_getinfo) &&
           base::LoadSymbol(l, "curl_easy_cleanup", t.easy_cleanup) &&
           base::LoadSymbol(l, "curl_easy_strerror", t.easy_strerror) &&
           base::LoadSymbol(l, "curl_slist_append", t.slist_append) &&
           base::LoadSymbol(l, "curl_slist_free_all", t.slist_free_all);
  });
  if (!lib) return base::Fail(lib.error());
  // Not thread-safe in libcurl, and needed once: done here, under the lock,
  // before any handle exists. A failed global init is not reported on its
  // own: curl_easy_init then fails, and the sink reports that.
  (void)t.global_init(CURL_GLOBAL_DEFAULT);
  api = t;
  loaded = true;
  return &api;
}

}  // namespace output
