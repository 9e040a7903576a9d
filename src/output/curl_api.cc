// Opens libcurl at run time and fills the table of its functions the HTTP
// sink calls.
#include "output/curl_api.h"

#include "base/dynlib.h"

namespace output {
namespace {

bool FillCurl(void* l, CurlAPI& t) {
  if (!(base::LoadSymbol(l, "curl_global_init", t.global_init) &&
        base::LoadSymbol(l, "curl_easy_init", t.easy_init) &&
        base::LoadSymbol(l, "curl_easy_setopt", t.easy_setopt) &&
        base::LoadSymbol(l, "curl_easy_perform", t.easy_perform) &&
        base::LoadSymbol(l, "curl_easy_getinfo", t.easy_getinfo) &&
        base::LoadSymbol(l, "curl_easy_cleanup", t.easy_cleanup) &&
        base::LoadSymbol(l, "curl_easy_strerror", t.easy_strerror) &&
        base::LoadSymbol(l, "curl_slist_append", t.slist_append) &&
        base::LoadSymbol(l, "curl_slist_free_all", t.slist_free_all) &&
        base::LoadSymbol(l, "curl_getdate", t.getdate))) {
    return false;
  }
  // Not thread-safe in libcurl, and needed once: done here, under the
  // table's lock, before any handle exists. A failed global init is not
  // reported on its own: curl_easy_init then fails, and the sink reports
  // that.
  (void)t.global_init(CURL_GLOBAL_DEFAULT);
  return true;
}

base::LibraryTable<CurlAPI> curlLib("libcurl.so.4", &FillCurl);

}  // namespace

base::Result<const CurlAPI*> LoadCurl() { return curlLib.Load(); }

}  // namespace output
