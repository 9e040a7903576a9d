// The sink that POSTs every batch body to the collector over HTTP or HTTPS
// with a bearer token.
//
// The client speaks HTTP/1.1 only, never uses a proxy, requires TLS 1.2 or
// later, keeps at most 2 idle connections for 90 seconds, and does not follow
// redirects. Each request in flight has a libcurl handle of its own (a
// handle is not thread-safe), so deliveries may come from several threads
// at once, up to HTTPOptions::MaxInFlight (the Last* questions answer for
// the calling thread's last delivery); `Abort`, `Reread`, `Describe` and
// `TLSOptions::Mode` are safe from any thread. No error text ever carries the
// token or anything of the client key, and none carries the URL's userinfo,
// query or fragment (net/url.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <optional>
#include <vector>

#include "base/result.h"
#include "output/compress.h"
#include "output/json_array.h"
#include "output/sink.h"
#include "output/token_file.h"

namespace output {

struct TLSOptions {
  // PEM file of the only certificates trusted; empty: the system trust store.
  std::string CAFile;
  // Verify the collector's certificate; ignored when CAFile is set (its
  // certificates are then always verified against).
  bool Verify = true;

  // How the collector's certificate is validated, for the start-up log line.
  std::string Mode() const;
};

// The most requests one sink keeps in flight at once.
inline constexpr int kMaxInFlight = 16;

// How a batch is laid out in the request body.
enum class BodyForm : uint8_t { kArray, kNDJSON };

// The request choices beyond TLS; the defaults send today's request.
struct HTTPOptions {
  // The body is compressed as a whole and sent with Content-Encoding.
  Compression Compress = Compression::kNone;
  // kNDJSON: one event object per line, each ending in "\n", as
  // application/x-ndjson.
  BodyForm Body = BodyForm::kArray;
  // Requests that may be in flight at once, each on its own connection
  // (1 to kMaxInFlight); further callers wait for one to end.
  int MaxInFlight = 1;
  // Non-empty: the token is read from this file (token_file.h) and the
  // token argument is not used.
  std::string TokenFile;
  // Told, on the delivering thread, when a changed token file could not be
  // used; may be empty.
  ErrorFunc OnWarning;
  // PEM files of the certificate and key the client shows the collector
  // over https; both empty: none.
  std::string ClientCert, ClientKey;
};

class HTTPSink final : public Sink {
 public:
  ~HTTPSink() override;
  HTTPSink(const HTTPSink&) = delete;
  HTTPSink& operator=(const HTTPSink&) = delete;

  // One POST of `body`, unchanged, to URL. No error for a final status
  // 200-299; otherwise "deliver to <url>: status <n>", or "deliver to <url>:
  // <cause>" when no response arrived within the time limit, where <url> is
  // the URL as shown (net::ShownURL).
  [[nodiscard]] base::Status Deliver(std::string_view body) override;
  // The same request with the header "Idempotency-Key: <batchID>", and the
  // batch's elements used as they are for an NDJSON body.
  [[nodiscard]] base::Status DeliverWithID(std::string_view body,
                                           std::string_view batchID) override;
  [[nodiscard]] base::Status DeliverBatch(const Batch& batch) override;
  // A final status 400-499 other than 408 (request timeout) and 429 (too
  // many requests) answered the last request.
  bool LastRefusalPermanent() const override;
  FailureCause LastFailureCause() const override;
  // The Retry-After of a 429 or 503 answer, in seconds or as an HTTP date.
  std::chrono::nanoseconds LastRetryAfter() const override;
  // The token file is looked at again before the next request.
  void Reread() override { reread_.store(true); }
  // Ends a request in progress within about a second ("deliver to <url>:
  // aborted at shutdown") and refuses every later one the same way.
  void Abort() override { aborted_.store(true); }
  // Changes of the token file that could not be used (each also told to
  // HTTPOptions::onWarning). Thread-safe.
  uint64_t TokenFileErrors() const { return tokenFileErrors_.load(std::memory_order_relaxed); }
  // Tests only: the next body to compress fails as the codec would.
  void FailNextCompressionForTest();
  // "http " followed by the URL as shown, whatever its scheme.
  std::string Describe() const override { return "http " + shownURL_; }

  const std::string URL;
  const std::string Token;

  // The libcurl handle and what it points to; defined in http_sink.cc.
  struct Client;

 private:
  friend base::Result<std::unique_ptr<HTTPSink>> NewHTTPSink(std::string url, std::string token,
                                                             std::chrono::nanoseconds timeout,
                                                             const TLSOptions& tls,
                                                             const HTTPOptions& opts);
  HTTPSink(std::string url, std::string token, const HTTPOptions& opts);

  // URL without what may carry credentials, for every text that names it.
  const std::string shownURL_;

  // One POST: the array `body` (or the elements of `batch`, when given) in
  // the configured form, with `id` as its Idempotency-Key when not empty.
  base::Status send(std::string_view body, const Batch* batch, std::string_view id);
  // Lays out and compresses the body in the client's buffer; an error text when the
  // body cannot be made.
  std::optional<base::Error> makeBody(Client& c, std::string_view body, const Batch* batch,
                                      std::string_view* payload);

  std::atomic<bool> aborted_{false};
  std::atomic<bool> reread_{false};
  std::atomic<uint64_t> tokenFileErrors_{0};
  const HTTPOptions opts_;

  // The clients (one per request in flight) and those not in use; the
  // token and its file. Guarded by mu_; a client taken from free_ belongs
  // to its request alone.
  std::mutex mu_;
  std::condition_variable freeCv_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Client*> free_;
  std::string token_;
  std::optional<output::TokenFile> tokenFile_;
};

// Builds the sink and its client; opens no connection. `timeout` covers
// connecting, the TLS handshake, sending and the response headers; 0 or less
// means no limit. Errors: "read output.ca_file: <cause>" and
// "output.ca_file \"<path>\" contains no usable certificate", those of
// CheckClientCertificate (client_cert.h) and of TokenFile::Open.
[[nodiscard]] base::Result<std::unique_ptr<HTTPSink>> NewHTTPSink(
    std::string url, std::string token, std::chrono::nanoseconds timeout, const TLSOptions& tls,
    const HTTPOptions& opts = {});

}  // namespace output
