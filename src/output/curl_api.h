// libcurl, opened at run time the first time an HTTP sink is built.
//
// The agent is not linked against libcurl: an agent that writes to stdout or
// a file never touches it, and its closure (the TLS libraries, Kerberos,
// LDAP, ...) would otherwise cost megabytes of resident memory at idle. The
// HTTP sink calls libcurl only through the table LoadCurl returns.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace output {

struct CurlAPI {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_getdate) getdate = nullptr;
};

// Opens libcurl.so.4, looks up every function of CurlAPI and runs
// curl_global_init, once per process; the library then stays loaded for
// good. Safe from any thread. A failure (library missing, a function absent)
// is the dynamic loader's own message, naming the library, and the next call
// tries again.
[[nodiscard]] base::Result<const CurlAPI*> LoadCurl();

}  // namespace output
