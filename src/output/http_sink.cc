#include "output/http_sink.h"

#include <curl/curl.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "base/io.h"
#include "net/url.h"
#include "output/curl_api.h"
#include "output/tls_trust.h"

namespace output {
namespace {

// The response body is read and thrown away so that the connection can be
// reused; past this much, reading is abandoned and the connection closed.
constexpr size_t kMaxDiscardedBody = 64 * 1024;

size_t discardBody(char*, size_t size, size_t nmemb, void* userp);
size_t onHeader(char* line, size_t size, size_t nitems, void* userp);
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace

struct HTTPSink::Client {
  const CurlAPI* curl = nullptr;
  CURL* easy = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  curl_slist* headers = nullptr;
  std::string caPEM;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool headersDone = false;
  size_t discarded = 0;

  ~Client() {
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (headers != nullptr) curl->slist_free_all(headers);
  }
};

namespace {

size_t discardBody(char*, size_t size, size_t nmemb, void* userp) {
  auto* c = static_cast<HTTPSink::Client*>(userp);
  const size_t n = size * nmemb;
  c->discarded += n;
  return c->discarded > kMaxDiscardedBody ? 0 : n;
}

// The blank line that ends a final (not 1xx) response's headers is the
// moment a response exists; what happens to its body afterwards does not
// change the outcome.
size_t onHeader(char* line, size_t size, size_t nitems, void* userp) {
  auto* c = static_cast<HTTPSink::Client*>(userp);
  const size_t n = size * nitems;
  if ((n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n')) {
    long status = 0;
    (void)c->curl->easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) c->headersDone = true;
  }
  return n;
}

// libcurl calls this about once a second even while nothing moves, so an
// abort ends a stalled request that soon; non-zero stops the transfer.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<HTTPSink::Client*>(userp);
  return c->aborted->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

std::string TLSOptions::Mode() const {
  if (!CAFile.empty()) return "verifying against " + CAFile;
  if (Verify) return "verifying against the system trust store";
  return "WARNING: the collector certificate is not verified; set output.tls_verify to true or "
         "output.ca_file to a CA file to verify it";
}

HTTPSink::HTTPSink(std::string url, std::string token)
    : URL(std::move(url)), Token(std::move(token)), shownURL_(net::ShownURL(URL)) {}

HTTPSink::~HTTPSink() = default;

base::Result<std::unique_ptr<HTTPSink>> NewHTTPSink(std::string url, std::string token,
                                                    std::chrono::nanoseconds timeout,
                                                    const TLSOptions& tls) {
  auto curl = LoadCurl();
  if (!curl) return base::Fail(base::Wrap("create HTTP client", curl.error()));
  const CurlAPI& api = **curl;
  auto client = std::make_unique<HTTPSink::Client>();
  client->curl = &api;

  if (!tls.CAFile.empty()) {
    auto certs = LoadTrustedPEM(tls.CAFile);
    if (!certs) return base::Fail(certs.error());
    client->caPEM = std::move(*certs);
  }

  client->easy = api.easy_init();
  if (client->easy == nullptr) return base::Fail("create HTTP client: curl_easy_init failed");
  CURL* h = client->easy;
  const auto set = [&](CURLoption opt, auto value) -> bool {
    return api.easy_setopt(h, opt, value) == CURLE_OK;
  };

  bool ok = true;
  ok &= set(CURLOPT_URL, url.c_str());
  ok &= set(CURLOPT_NOSIGNAL, 1L);
  ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Direct connections only, whatever http_proxy and friends say.
  ok &= set(CURLOPT_PROXY, "");
  ok &= set(CURLOPT_NOPROXY, "*");
  ok &= set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  ok &= set(CURLOPT_FOLLOWLOCATION, 0L);
  ok &= set(CURLOPT_MAXCONNECTS, 2L);
  ok &= set(CURLOPT_MAXAGE_CONN, 90L);
  ok &= set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (timeout > std::chrono::nanoseconds::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    if (ms > INT_MAX) ms = INT_MAX;
    ok &= set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    ok &= set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  } else {
    // libcurl has no "never" for connecting; 0 would mean its 300 s default.
    ok &= set(CURLOPT_TIMEOUT_MS, 0L);
    ok &= set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  }
  if (!client->caPEM.empty()) {
    // The file's certificates are the only trust anchors: the compiled-in
    // bundle and directory are cleared, and verification stays on.
    curl_blob blob{client->caPEM.data(), client->caPEM.size(), CURL_BLOB_NOCOPY};
    ok &= set(CURLOPT_CAINFO_BLOB, &blob);
    ok &= set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    ok &= set(CURLOPT_SSL_VERIFYPEER, 1L);
    ok &= set(CURLOPT_SSL_VERIFYHOST, 2L);
  } else if (!tls.Verify) {
    ok &= set(CURLOPT_SSL_VERIFYPEER, 0L);
    ok &= set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  ok &= set(CURLOPT_ERRORBUFFER, client->errbuf);
  ok &= set(CURLOPT_WRITEFUNCTION, &discardBody);
  ok &= set(CURLOPT_WRITEDATA, client.get());
  ok &= set(CURLOPT_HEADERFUNCTION, &onHeader);
  ok &= set(CURLOPT_HEADERDATA, client.get());
  ok &= set(CURLOPT_POST, 1L);
  ok &= set(CURLOPT_NOPROGRESS, 0L);
  ok &= set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  ok &= set(CURLOPT_XFERINFODATA, client.get());

  curl_slist* hdrs = nullptr;
  hdrs = api.slist_append(hdrs, "Content-Type: application/json");
  if (!token.empty()) hdrs = api.slist_append(hdrs, ("Authorization: Bearer " + token).c_str());
  // No 100-continue round trip before large bodies.
  hdrs = api.slist_append(hdrs, "Expect:");
  client->headers = hdrs;
  ok &= hdrs != nullptr && set(CURLOPT_HTTPHEADER, hdrs);
  if (!ok) return base::Fail("create HTTP client: option not supported by libcurl");

  std::unique_ptr<HTTPSink> sink(new HTTPSink(std::move(url), std::move(token)));
  client->aborted = &sink->aborted_;
  sink->client_ = std::move(client);
  return sink;
}

bool HTTPSink::LastRefusalPermanent() const {
  const long status = lastStatus_.load();
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

FailureCause HTTPSink::LastFailureCause() const { return lastCause_.load(); }

base::Status HTTPSink::Deliver(std::string_view body) {
  std::lock_guard<std::mutex> lk(mu_);
  Client& c = *client_;
  const CurlAPI& curl = *c.curl;
  lastStatus_.store(0);
  lastCause_.store(FailureCause::kOther);
  // A line break in the token would split the header and let its remainder
  // pass as further headers; refuse without naming the token.
  if (Token.find_first_of("\r\n", 0) != std::string::npos ||
      Token.find('\0') != std::string::npos) {
    return base::Fail("deliver to " + shownURL_ + ": invalid value for header \"Authorization\"");
  }
  if (aborted_.load()) return base::Fail("deliver to " + shownURL_ + ": aborted at shutdown");
  // POSTFIELDS must never be null: libcurl would then read the body from its
  // read callback (stdin by default).
  static const char kEmpty[] = "";
  (void)curl.easy_setopt(c.easy, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : body.data());
  (void)curl.easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
  c.headersDone = false;
  c.discarded = 0;
  c.errbuf[0] = '\0';

  const CURLcode rc = curl.easy_perform(c.easy);
  long status = 0;
  (void)curl.easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (c.headersDone && status >= 200)) {
    lastStatus_.store(status);
    if (status >= 200 && status <= 299) return {};
    if (status >= 400 && status <= 499) lastCause_.store(FailureCause::kHttp4xx);
    if (status >= 500 && status <= 599) lastCause_.store(FailureCause::kHttp5xx);
    return base::Fail("deliver to " + shownURL_ + ": status " + std::to_string(status));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return base::Fail("deliver to " + shownURL_ + ": aborted at shutdown");
  }
  if (rc != CURLE_URL_MALFORMAT) {
    lastCause_.store(rc == CURLE_OPERATION_TIMEDOUT ? FailureCause::kTimeout
                                                    : FailureCause::kNetwork);
  }
  std::string cause = c.errbuf[0] != '\0' ? std::string(c.errbuf) : curl.easy_strerror(rc);
  if (rc == CURLE_URL_MALFORMAT) {
    return base::Fail("parse " + base::Quote(shownURL_) + ": " + cause);
  }
  return base::Fail("deliver to " + shownURL_ + ": " + cause);
}

}  // namespace output
