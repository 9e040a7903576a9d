// The HTTP endpoint that serves GET /metrics.
//
// One thread of the embedded HTTP library (libmicrohttpd) accepts and serves
// every connection with non-blocking I/O, so a slow or stuck scraper never
// holds up another, and nothing here ever waits on the agent's handlers: each
// request calls the snapshot source and renders its result on that thread.
// The thread is started with the stop and reload signals blocked, so they
// keep going to the main thread.
//
// Answers: 200 for GET (and HEAD) of /metrics, in OpenMetrics when the
// client's Accept header asks for it and Prometheus text otherwise; 404 for
// other paths; 405 with "Allow: GET, HEAD" for other methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "metrics/snapshot.h"

struct MHD_Daemon;

namespace metrics {

class Server {
 public:
  // Called on the server's thread for every scrape, possibly while the agent
  // is busy: it must be thread-safe and must not block (read atomics and
  // other lock-free state only, never take a lock a handler holds for long).
  using Source = std::function<Snapshot()>;

  // `listen` as config::ValidateListen accepts it; port 0 takes a free port (tests).
  Server(std::string listen, Source source);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. Errors name the address:
  // "metrics: listen 127.0.0.1:9100: Address already in use". A host name is
  // resolved once, here; of its addresses the first IPv4 one is used, or the
  // first one when it has none. No host (":9100") listens on every IPv6 and
  // IPv4 address. The first Start of the process opens libmicrohttpd; when it
  // cannot: "metrics: listen <addr>: cannot start the HTTP server: <loader's
  // message>".
  base::Status Start();
  // Stops serving and joins the thread. Idempotent; Start may follow again.
  void Stop();

  bool Running() const { return daemon_ != nullptr; }
  // The address bound by the last successful Start ("127.0.0.1:9100",
  // "[::1]:9100"), and its port.
  const std::string& Address() const { return bound_; }
  uint16_t Port() const { return port_; }

 private:
  const std::string listen_;
  const Source source_;
  MHD_Daemon* daemon_ = nullptr;
  std::string bound_;
  uint16_t port_ = 0;
};

}  // namespace metrics
