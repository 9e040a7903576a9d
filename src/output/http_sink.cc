#include "output/http_sink.h"

#include <curl/curl.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/gofmt.h"
#include "base/io.h"
#include "net/ip.h"
#include "net/url.h"
#include "base/ascii.h"
#include "output/client_cert.h"
#include "output/curl_api.h"
#include "output/peers.h"
#include "output/tls_trust.h"

namespace output {
namespace {

// The response body is read and thrown away so that the connection can be
// reused; past this much, reading is abandoned and the connection closed.
constexpr size_t kMaxDiscardedBody = 64 * 1024;

size_t discardBody(char*, size_t size, size_t nmemb, void* userp);
curl_socket_t openSocket(void* userp, curlsocktype purpose, curl_sockaddr* address);
size_t onHeader(char* line, size_t size, size_t nitems, void* userp);
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace

struct HTTPSink::Client {
  const CurlAPI* curl = nullptr;
  // Where the sink's SetPeers points, read as each connection opens.
  ConnectedPeers* const* peers = nullptr;
  CURL* easy = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  curl_slist* headers = nullptr;
  std::string caPEM;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool headersDone = false;
  size_t discarded = 0;
  // The value of the last Retry-After header of the response, if any.
  std::string retryAfter;
  // The body as sent, made again for each request.
  Compressor compressor;
  JSONArraySplitter splitter;
  std::vector<std::string_view> elements;

  explicit Client(Compression c) : compressor(c) {}
  ~Client() {
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (headers != nullptr) curl->slist_free_all(headers);
  }
};

namespace {

curl_socket_t openSocket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* c = static_cast<HTTPSink::Client*>(userp);
  if (c->peers != nullptr && *c->peers != nullptr) (*c->peers)->Note(&address->addr);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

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
    return n;
  }
  constexpr std::string_view kRetryAfter = "retry-after:";
  std::string_view h(line, n);
  if (h.size() > kRetryAfter.size() &&
      base::EqualFold(h.substr(0, kRetryAfter.size()), kRetryAfter)) {
    h.remove_prefix(kRetryAfter.size());
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '\r' || h.back() == '\n' || h.back() == ' ')) {
      h.remove_suffix(1);
    }
    c->retryAfter.assign(h.substr(0, 128));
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

HTTPSink::HTTPSink(std::string url, std::string token, const HTTPOptions& opts)
    : URL(std::move(url)),
      Token(std::move(token)),
      shownURL_(net::ShownURL(URL)),
      opts_(opts),
      token_(Token) {}

void HTTPSink::FailNextCompressionForTest() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& c : clients_) c->compressor.FailNextForTest();
}

HTTPSink::~HTTPSink() = default;

namespace {
base::Status setUp(HTTPSink::Client& c, const std::string& url, std::chrono::nanoseconds timeout,
                   const TLSOptions& tls, const HTTPOptions& opts);

// What the last delivery on this thread met, for the Last* questions right
// after it: with several requests in flight each asks about its own.
struct Outcome {
  const HTTPSink* sink = nullptr;
  long status = 0;
  FailureCause cause = FailureCause::kOther;
  int64_t retryAfterNanos = 0;
  bool unsendable = false;
};
thread_local Outcome lastOutcome;

const Outcome& outcomeOf(const HTTPSink* s) {
  static const Outcome kNone;
  return lastOutcome.sink == s ? lastOutcome : kNone;
}
}  // namespace

base::Result<std::unique_ptr<HTTPSink>> NewHTTPSink(std::string url, std::string token,
                                                    std::chrono::nanoseconds timeout,
                                                    const TLSOptions& tls,
                                                    const HTTPOptions& opts) {
  auto curl = LoadCurl();
  if (!curl) return base::Fail(base::Wrap("create HTTP client", curl.error()));
  const CurlAPI& api = **curl;
  std::string caPEM;
  if (!tls.CAFile.empty()) {
    auto certs = LoadTrustedPEM(tls.CAFile);
    if (!certs) return base::Fail(certs.error());
    caPEM = std::move(*certs);
  }

  if (!opts.ClientCert.empty() || !opts.ClientKey.empty()) {
    if (auto st = CheckClientCertificate(opts.ClientCert, opts.ClientKey); !st) {
      return base::Fail(st.error());
    }
  }
  std::optional<TokenFile> tokenFile;
  if (!opts.TokenFile.empty()) {
    auto tf = TokenFile::Open(opts.TokenFile);
    if (!tf) return base::Fail(tf.error());
    token = tf->token();
    tokenFile = std::move(*tf);
  }

  std::unique_ptr<HTTPSink> sink(new HTTPSink(std::move(url), std::move(token), opts));
  sink->tokenFile_ = std::move(tokenFile);
  const int clients = std::clamp(opts.MaxInFlight, 1, kMaxInFlight);
  for (int i = 0; i < clients; i++) {
    auto client = std::make_unique<HTTPSink::Client>(opts.Compress);
    client->curl = &api;
    client->peers = &sink->peers_;
    client->caPEM = caPEM;
    client->aborted = &sink->aborted_;
    if (auto st = setUp(*client, sink->URL, timeout, tls, opts); !st) return base::Fail(st.error());
    sink->free_.push_back(client.get());
    sink->clients_.push_back(std::move(client));
  }
  return sink;
}

namespace {

// Sets one client's handle up for every request to `url`.
base::Status setUp(HTTPSink::Client& c, const std::string& url, std::chrono::nanoseconds timeout,
                   const TLSOptions& tls, const HTTPOptions& opts) {
  const CurlAPI& api = *c.curl;
  HTTPSink::Client* client = &c;
  c.easy = api.easy_init();
  if (c.easy == nullptr) return base::Fail("create HTTP client: curl_easy_init failed");
  CURL* h = c.easy;
  const auto set = [&](CURLoption opt, auto value) -> bool {
    return api.easy_setopt(h, opt, value) == CURLE_OK;
  };

  bool ok = true;
  ok &= set(CURLOPT_URL, url.c_str());
  ok &= set(CURLOPT_NOSIGNAL, 1L);
  // Every connection's address is told before it is made (self-exclusion of
  // a collector named by host name).
  ok &= set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  ok &= set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(client));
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
  if (!c.caPEM.empty()) {
    // The file's certificates are the only trust anchors: the compiled-in
    // bundle and directory are cleared, and verification stays on.
    curl_blob blob{c.caPEM.data(), c.caPEM.size(), CURL_BLOB_NOCOPY};
    ok &= set(CURLOPT_CAINFO_BLOB, &blob);
    ok &= set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    ok &= set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    ok &= set(CURLOPT_SSL_VERIFYPEER, 1L);
    ok &= set(CURLOPT_SSL_VERIFYHOST, 2L);
  } else if (!tls.Verify) {
    ok &= set(CURLOPT_SSL_VERIFYPEER, 0L);
    ok &= set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opts.ClientCert.empty()) {
    // libcurl reads both files at each handshake; the start-up check above
    // has already made sure they go together.
    ok &= set(CURLOPT_SSLCERT, opts.ClientCert.c_str());
    ok &= set(CURLOPT_SSLCERTTYPE, "PEM");
    ok &= set(CURLOPT_SSLKEY, opts.ClientKey.c_str());
    ok &= set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  ok &= set(CURLOPT_ERRORBUFFER, c.errbuf);
  ok &= set(CURLOPT_WRITEFUNCTION, &discardBody);
  ok &= set(CURLOPT_WRITEDATA, client);
  ok &= set(CURLOPT_HEADERFUNCTION, &onHeader);
  ok &= set(CURLOPT_HEADERDATA, client);
  ok &= set(CURLOPT_POST, 1L);
  ok &= set(CURLOPT_NOPROGRESS, 0L);
  ok &= set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  ok &= set(CURLOPT_XFERINFODATA, client);

  if (!ok) return base::Fail("create HTTP client: option not supported by libcurl");
  return {};
}

}  // namespace

bool HTTPSink::LastRefusalPermanent() const {
  const Outcome& o = outcomeOf(this);
  if (o.unsendable) return true;
  const long status = o.status;
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

FailureCause HTTPSink::LastFailureCause() const { return outcomeOf(this).cause; }

std::chrono::nanoseconds HTTPSink::LastRetryAfter() const {
  return std::chrono::nanoseconds(outcomeOf(this).retryAfterNanos);
}

base::Status HTTPSink::Deliver(std::string_view body) { return send(body, nullptr, {}); }

base::Status HTTPSink::DeliverWithID(std::string_view body, std::string_view batchID) {
  return send(body, nullptr, batchID);
}

base::Status HTTPSink::DeliverBatch(const Batch& batch) {
  return send(batch.body(), &batch, batch.id());
}

std::optional<base::Error> HTTPSink::makeBody(Client& c, std::string_view body,
                                              const Batch* batch, std::string_view* payload) {
  Compressor& compressor_ = c.compressor;
  if (opts_.Body == BodyForm::kArray && opts_.Compress == Compression::kNone) {
    *payload = body;
    return std::nullopt;
  }
  compressor_.Begin();
  if (opts_.Body == BodyForm::kArray) {
    compressor_.Add(body);
  } else if (batch != nullptr) {
    // The batch already knows where each object lies: the lines are cut
    // from its buffer, nothing is decoded.
    for (size_t i = 0; i < batch->size(); i++) {
      compressor_.Add(batch->element(i));
      compressor_.Add("\n");
    }
  } else {
    // A spooled body keeps the array form.
    if (auto st = c.splitter.Split(body, c.elements); !st) {
      lastOutcome.unsendable = true;
      return base::Wrap("spooled body is not a JSON array", st.error());
    }
    for (std::string_view e : c.elements) {
      compressor_.Add(e);
      compressor_.Add("\n");
    }
  }
  auto out = compressor_.Finish();
  if (!out) return out.error();
  *payload = *out;
  return std::nullopt;
}

namespace {

// Seconds, or an HTTP date from which the wait is worked out; anything else,
// and a date in the past, is no wait.
std::chrono::nanoseconds parseRetryAfter(const CurlAPI& curl, const std::string& v) {
  if (v.empty()) return {};
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    if (v.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(v));
  }
  const time_t when = curl.getdate(v.c_str(), nullptr);
  if (when == -1) return {};
  const time_t now = std::time(nullptr);
  return when > now ? std::chrono::seconds(when - now) : std::chrono::nanoseconds{};
}

}  // namespace

base::Status HTTPSink::send(std::string_view body, const Batch* batch, std::string_view id) {
  std::optional<base::Error> warning;
  lastOutcome = Outcome{this};
  // One client per request in flight: wait for a free one, and take the
  // token as it is now.
  Client* cp = nullptr;
  std::string token;
  {
    std::unique_lock<std::mutex> lk(mu_);
    freeCv_.wait(lk, [&] { return !free_.empty(); });
    cp = free_.back();
    free_.pop_back();
    if (tokenFile_) {
      warning = tokenFile_->Refresh(std::chrono::steady_clock::now(), reread_.exchange(false));
      token_ = tokenFile_->token();
    }
    token = token_;
  }
  struct Return {
    HTTPSink* s;
    Client* c;
    ~Return() {
      {
        std::lock_guard<std::mutex> lk(s->mu_);
        s->free_.push_back(c);
      }
      s->freeCv_.notify_one();
    }
  } giveBack{this, cp};
  base::Status result = [&]() -> base::Status {
    Client& c = *cp;
    const CurlAPI& curl = *c.curl;
    // A line break in the token would split the header and let its remainder
    // pass as further headers; refuse without naming the token.
    if (token.find_first_of("\r\n", 0) != std::string::npos ||
        token.find('\0') != std::string::npos) {
      return base::Fail("deliver to " + shownURL_ +
                        ": invalid value for header \"Authorization\"");
    }
    if (aborted_.load()) return base::Fail("deliver to " + shownURL_ + ": aborted at shutdown");
    std::string_view payload;
    if (auto err = makeBody(c, body, batch, &payload)) {
      return base::Fail(base::Wrap("deliver to " + shownURL_, *err));
    }

    // Headers are made per request: the token may have changed, and the id
    // is the batch's own.
    curl_slist* hdrs = nullptr;
    hdrs = curl.slist_append(hdrs, opts_.Body == BodyForm::kNDJSON
                                       ? "Content-Type: application/x-ndjson"
                                       : "Content-Type: application/json");
    if (const std::string_view enc = ContentEncoding(opts_.Compress); !enc.empty()) {
      hdrs = curl.slist_append(hdrs, ("Content-Encoding: " + std::string(enc)).c_str());
    }
    if (!token.empty()) {
      std::string auth = "Authorization: Bearer " + token;
      hdrs = curl.slist_append(hdrs, auth.c_str());
      OPENSSL_cleanse(auth.data(), auth.size());
    }
    if (!id.empty()) {
      hdrs = curl.slist_append(hdrs, ("Idempotency-Key: " + std::string(id)).c_str());
    }
    // No 100-continue round trip before large bodies.
    hdrs = curl.slist_append(hdrs, "Expect:");
    if (hdrs == nullptr) {
      return base::Fail("deliver to " + shownURL_ + ": out of memory for headers");
    }
    if (c.headers != nullptr) curl.slist_free_all(c.headers);
    c.headers = hdrs;
    (void)curl.easy_setopt(c.easy, CURLOPT_HTTPHEADER, hdrs);

    // POSTFIELDS must never be null: libcurl would then read the body from
    // its read callback (stdin by default).
    static const char kEmpty[] = "";
    (void)curl.easy_setopt(c.easy, CURLOPT_POSTFIELDS,
                           payload.empty() ? kEmpty : payload.data());
    (void)curl.easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(payload.size()));
    c.headersDone = false;
    c.discarded = 0;
    c.errbuf[0] = '\0';
    c.retryAfter.clear();

    const CURLcode rc = curl.easy_perform(c.easy);
    long status = 0;
    (void)curl.easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK || (c.headersDone && status >= 200)) {
      lastOutcome.status = status;
      if (status >= 200 && status <= 299) return {};
      if (status >= 400 && status <= 499) lastOutcome.cause = FailureCause::kHTTP4xx;
      if (status >= 500 && status <= 599) lastOutcome.cause = FailureCause::kHTTP5xx;
      if (status == 429 || status == 503) {
        lastOutcome.retryAfterNanos = parseRetryAfter(curl, c.retryAfter).count();
      }
      return base::Fail("deliver to " + shownURL_ + ": status " + std::to_string(status));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return base::Fail("deliver to " + shownURL_ + ": aborted at shutdown");
    }
    if (rc != CURLE_URL_MALFORMAT) {
      lastOutcome.cause =
          rc == CURLE_OPERATION_TIMEDOUT ? FailureCause::kTimeout : FailureCause::kNetwork;
    }
    std::string cause = c.errbuf[0] != '\0' ? std::string(c.errbuf) : curl.easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT) {
      return base::Fail("parse " + base::Quote(shownURL_) + ": " + cause);
    }
    return base::Fail("deliver to " + shownURL_ + ": " + cause);
  }();
  // Reported outside the lock: the callback logs.
  if (warning) {
    tokenFileErrors_.fetch_add(1, std::memory_order_relaxed);
    if (opts_.OnWarning) opts_.OnWarning(*warning);
  }
  return result;
}

}  // namespace output
