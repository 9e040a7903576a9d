// The sink that POSTs every batch body to the collector over HTTP or HTTPS
// with a bearer token.
//
// The client speaks HTTP/1.1 only, never uses a proxy, requires TLS 1.2 or
// later, keeps at most 2 idle connections for 90 seconds, and does not follow
// redirects. `Deliver` is serialised by a mutex (the underlying libcurl handle
// is not thread-safe); `Abort`, `Describe` and `TLSOptions::Mode` are safe
// from any thread. No error text ever carries the token, and none carries the
// URL's userinfo, query or fragment (net/url.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "output/sink.h"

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
  // A final status 400-499 other than 408 (request timeout) and 429 (too
  // many requests) answered the last request.
  bool LastRefusalPermanent() const override;
  FailureCause LastFailureCause() const override;
  // Ends a request in progress within about a second ("deliver to <url>:
  // aborted at shutdown") and refuses every later one the same way.
  void Abort() override { aborted_.store(true); }
  // "http " followed by the URL as shown, whatever its scheme.
  std::string Describe() const override { return "http " + shownURL_; }

  const std::string URL;
  const std::string Token;

  // The libcurl handle and what it points to; defined in http_sink.cc.
  struct Client;

 private:
  friend base::Result<std::unique_ptr<HTTPSink>> NewHTTPSink(std::string url, std::string token,
                                                             std::chrono::nanoseconds timeout,
                                                             const TLSOptions& tls);
  HTTPSink(std::string url, std::string token);

  // URL without what may carry credentials, for every text that names it.
  const std::string shownURL_;

  std::mutex mu_;
  std::unique_ptr<Client> client_;
  std::atomic<bool> aborted_{false};
  // The final status of the last request; 0 when none arrived.
  std::atomic<long> lastStatus_{0};
  std::atomic<FailureCause> lastCause_{FailureCause::kOther};
};

// Builds the sink and its client; opens no connection. `timeout` covers
// connecting, the TLS handshake, sending and the response headers; 0 or less
// means no limit. Errors: "read output.ca_file: <cause>" and
// "output.ca_file \"<path>\" contains no usable certificate".
[[nodiscard]] base::Result<std::unique_ptr<HTTPSink>> NewHTTPSink(std::string url,
                                                                  std::string token,
                                                                  std::chrono::nanoseconds timeout,
                                                                  const TLSOptions& tls);

}  // namespace output
