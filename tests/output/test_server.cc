#include "output/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>

namespace output::testing {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads and writes either plain or over TLS.
struct Conn {
  int fd;
  // Null on a plain connection; Read and WriteAll choose their path by it.
  SSL* ssl;
  int Read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : int(::read(fd, buf, n)); }
  // Loops because a single write may take only part of the string; false means the reply may have
  // gone out in part.
  bool WriteAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const int n = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                        : int(::write(fd, s.data() + off, s.size() - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
};

// The body decoded by its Content-Encoding; false with `err` set when it
// cannot be.
bool Decode(const std::string* enc, const std::string& body, std::string& out, std::string& err) {
  out.clear();
  if (enc == nullptr) {
    out = body;
    return true;
  }
  if (*enc == "gzip") {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return err = "inflateInit2", false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    char buf[65536];
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) err = "gzip stream broken or incomplete";
    return whole;
  }
  if (*enc == "zstd") {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    char buf[65536];
    size_t r = 1;
    while (in.pos < in.size || r != 0) {
      ZSTD_outBuffer ob{buf, sizeof buf, 0};
      r = ZSTD_decompressStream(d, &ob, &in);
      if (ZSTD_isError(r)) break;
      out.append(buf, ob.pos);
      if (in.pos == in.size && ob.pos < sizeof buf && r != 0) break;  // truncated
    }
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(r) || r != 0) return err = "zstd frame broken or incomplete", false;
    return true;
  }
  err = "unknown content-encoding " + *enc;
  return false;
}

}  // namespace

TestServer::TestServer(Options o, const std::string& clientCAFile) : record_(o.record) {
  if (!o.certFile.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, o.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    if (!clientCAFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx_, clientCAFile.c_str(), nullptr) != 1) return;
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  handler_ = [](const Request&) { return Response{}; };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(o.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  {
    // Taking mu_ after raising the flag also means a stalling worker either sees the flag or is
    // already waiting when the notify comes, so the wake-up cannot be missed.
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stallCv_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // Safe to walk without mu_, as the joined acceptor was the only thread adding workers. Holding
  // mu_ here would deadlock, because a worker locks it on its way out.
  for (auto& t : workers_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Applies from the next request to reach the handler call. Handlers run with mu_ held, so they are
// serialised and must not call this or requests() on the same server.
void TestServer::SetHandler(std::function<Response(const Request&)> h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

std::vector<Request> TestServer::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void TestServer::acceptLoop() {
  // A client that gives up mid-response must not kill the test with SIGPIPE;
  // the connection threads inherit this mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a raised stop flag can go unnoticed.
    if (::poll(&p, 1, 50) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const int no = ++conns_;
    std::lock_guard<std::mutex> lk(mu_);
    // Registered before its worker exists, so the worker's erase at the end finds the entry.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, no] { serve(fd, no); });
  }
}

void TestServer::serve(int fd, int connNo) {
  Conn c{fd, nullptr};
  std::string subject;
  if (ctx_) {
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      tlsFailures_++;
      ERR_clear_error();
      SSL_free(c.ssl);
      c.ssl = nullptr;
      goto out;
    }
    if (X509* peer = SSL_get_peer_certificate(c.ssl)) {
      char name[256] = {};
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name - 1);
      subject = name;
      X509_free(peer);
    }
  }
  {
    std::string buf;
    char chunk[16384];
    for (;;) {
      size_t hdrEnd;
      while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        const int n = c.Read(chunk, sizeof chunk);
        if (n <= 0) goto out;
        buf.append(chunk, size_t(n));
      }
      Request r;
      r.connection = connNo;
      const std::string head = buf.substr(0, hdrEnd);
      buf.erase(0, hdrEnd + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string reqLine = head.substr(0, lineEnd);
      const size_t s1 = reqLine.find(' '), s2 = reqLine.rfind(' ');
      r.method = reqLine.substr(0, s1);
      r.target = reqLine.substr(s1 + 1, s2 - s1 - 1);
      r.version = reqLine.substr(s2 + 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        const std::string line = head.substr(pos, e - pos);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(name, value);
        pos = e + 2;
      }
      size_t want = 0;
      if (const std::string* cl = r.Header("content-length")) want = std::stoul(*cl);
      while (buf.size() < want) {
        const int n = c.Read(chunk, sizeof chunk);
        if (n <= 0) goto out;
        buf.append(chunk, size_t(n));
      }
      r.body = buf.substr(0, want);
      buf.erase(0, want);
      r.clientSubject = subject;
      (void)Decode(r.Header("content-encoding"), r.body, r.decoded, r.decodeError);

      Response resp;
      {
        std::unique_lock<std::mutex> lk(mu_);
        resp = handler_(r);
        r.status = resp.stall ? 0 : resp.status;
        served_++;
        if (record_) requests_.push_back(r);
        if (resp.stall) {
          stallCv_.wait(lk, [this] { return stopping_.load(); });
          goto out;
        }
      }
      if (resp.drop) goto out;
      if (resp.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));
      if (resp.garbage) {
        (void)c.WriteAll("\x16\x03garbage, not a status line\r\n\r\n");
        goto out;
      }
      const std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                              Reason(resp.status) + "\r\nContent-Length: " +
                              std::to_string(resp.body.size()) + "\r\n" + resp.extraHeaders +
                              "\r\n" + (resp.status == 204 ? "" : resp.body);
      if (!c.WriteAll(out)) goto out;
    }
  }
out:
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  std::lock_guard<std::mutex> lk(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

namespace {

// True only if the shell ran and the command exited with 0.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A key and a certificate for `subject`, signed by `ca` (self-signed when
// `ca` is empty), with the given subjectAltName.
bool MakeCert(const std::string& dir, const std::string& name, const std::string& subject,
              const std::string& san, const std::string& ca, bool isCA) {
  const std::string key = dir + "/" + name + ".key", crt = dir + "/" + name + ".crt";
  const std::string ext = dir + "/" + name + ".ext";
  const std::string exts = isCA ? "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
                                : "basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n";
  // Written directly: through the shell, Run's own redirection of standard
  // output would leave the file empty and the certificates without extensions.
  {
    std::ofstream f(ext);
    f << exts;
    if (!f) return false;
  }
  if (!Run("openssl ecparam -name prime256v1 -genkey -noout -out " + key)) return false;
  if (ca.empty()) {
    const std::string add = isCA ? " -addext 'basicConstraints=critical,CA:TRUE'"
                                   " -addext 'keyUsage=keyCertSign,cRLSign'"
                                 : " -addext 'subjectAltName=" + san + "'";
    return Run("openssl req -new -x509 -days 2 -key " + key + " -subj '" + subject + "'" + add +
               " -out " + crt);
  }
  const std::string csr = dir + "/" + name + ".csr";
  return Run("openssl req -new -key " + key + " -subj '" + subject + "' -out " + csr) &&
         Run("openssl x509 -req -days 2 -in " + csr + " -CA " + dir + "/" + ca + ".crt -CAkey " +
             dir + "/" + ca + ".key -CAcreateserial -extfile " + ext + " -out " + crt);
}

}  // namespace

TestPKI::TestPKI() {
  char tmpl[] = "/tmp/fw-output-pki-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir = tmpl;
  const std::string ip = "IP:127.0.0.1,DNS:localhost";
  ok = MakeCert(dir, "ca", "/CN=test collector CA", "", "", true) &&
       MakeCert(dir, "other-ca", "/CN=some other CA", "", "", true) &&
       MakeCert(dir, "server", "/CN=127.0.0.1", ip, "ca", false) &&
       MakeCert(dir, "other-server", "/CN=127.0.0.1", ip, "other-ca", false) &&
       MakeCert(dir, "self", "/CN=127.0.0.1", ip, "", false) &&
       MakeCert(dir, "name-only", "/CN=localhost", "DNS:localhost", "ca", false) &&
       MakeCert(dir, "client", "/CN=agent-1", "DNS:agent-1", "ca", false) &&
       MakeCert(dir, "other-client", "/CN=agent-2", "DNS:agent-2", "other-ca", false);
  caCert = dir + "/ca.crt";
  otherCaCert = dir + "/other-ca.crt";
  serverCert = dir + "/server.crt";
  serverKey = dir + "/server.key";
  otherServerCert = dir + "/other-server.crt";
  otherServerKey = dir + "/other-server.key";
  selfCert = dir + "/self.crt";
  selfKey = dir + "/self.key";
  nameOnlyCert = dir + "/name-only.crt";
  nameOnlyKey = dir + "/name-only.key";
  clientCert = dir + "/client.crt";
  clientKey = dir + "/client.key";
  otherClientCert = dir + "/other-client.crt";
  otherClientKey = dir + "/other-client.key";
  ok = ok && ::chmod(clientKey.c_str(), 0600) == 0 && ::chmod(otherClientKey.c_str(), 0600) == 0;
}

TestPKI::~TestPKI() {
  // dir is empty when mkdtemp failed, and then there is nothing to remove.
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace output::testing
