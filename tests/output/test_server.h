// A small recording HTTP/1.1 server on loopback for the HTTP sink tests, with
// optional TLS (and client certificates). Each connection gets its own
// thread; requests are recorded with the connection they came on and their
// body decoded as a collector would, and a handler picks each response.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace output::testing {

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  int connection = 0;  // 1-based, in accept order
  int status = 0;      // what the server answered (0: nothing)
  // The body as the collector reads it: decoded by its Content-Encoding
  // (none, gzip or zstd); decodeError says why it could not be.
  std::string decoded;
  std::string decodeError;
  // Subject of the client certificate the connection showed; empty: none.
  std::string clientSubject;

  // The value of the first header `name` (lower case), or nullptr.
  const std::string* Header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // full lines, each ending in \r\n
  bool stall = false;        // never answer; hold the connection until shutdown
  bool drop = false;         // close the connection without answering
  bool garbage = false;      // answer with bytes that are not HTTP
  int delayMs = 0;           // answer only after this long
};

class TestServer {
 public:
  struct Options {
    std::string certFile, keyFile;  // both set: TLS
    uint16_t port = 0;              // 0: any free port
    bool record = true;             // false: only count requests (load runs)
  };
  explicit TestServer(Options o) : TestServer(std::move(o), "") {}
  // With TLS and a `clientCAFile`: every client must show a certificate
  // that chains to that CA, or the handshake fails.
  TestServer(Options o, const std::string& clientCAFile);
  TestServer() : TestServer(Options{}) {}
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/ingest?k=v") const;

  void SetHandler(std::function<Response(const Request&)> h);
  std::vector<Request> requests();
  int connections() const { return conns_.load(); }
  int handshakeFailures() const { return tlsFailures_.load(); }
  uint64_t served() const { return served_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int connNo);

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> conns_{0};
  std::atomic<int> tlsFailures_{0};
  std::atomic<uint64_t> served_{0};
  bool record_ = true;
  std::mutex mu_;
  std::condition_variable stallCv_;
  std::function<Response(const Request&)> handler_;
  std::vector<Request> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Test certificates made with the openssl command line in a temporary
// directory: a CA, a server certificate it signed (127.0.0.1 and localhost),
// a second CA with its own server certificate, a self-signed certificate,
// and a server certificate of the first CA for "localhost" only.
struct TestPKI {
  std::string dir;
  std::string caCert, otherCaCert;
  std::string serverCert, serverKey;          // by caCert, for 127.0.0.1
  std::string otherServerCert, otherServerKey;  // by otherCaCert, for 127.0.0.1
  std::string selfCert, selfKey;              // self-signed, for 127.0.0.1
  std::string nameOnlyCert, nameOnlyKey;      // by caCert, for localhost only
  // Client certificates with keys of mode 0600: by caCert, and by otherCaCert.
  std::string clientCert, clientKey;
  std::string otherClientCert, otherClientKey;
  bool ok = false;

  TestPKI();
  ~TestPKI();
};

}  // namespace output::testing
