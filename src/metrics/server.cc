#include "metrics/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/fd.h"
#include "base/thread.h"
#include "config/listen.h"
#include "metrics/mhd_api.h"
#include "metrics/render.h"

namespace metrics {
namespace {

// Both constants go through the variadic start_daemon, which reads them as unsigned int; another
// type here would not be converted. The first also serves as the listen backlog.
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kTimeoutSeconds = 10;

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The one address to bind, or the resolver's message.
base::Result<Resolved> Resolve(const config::ListenAddr& a) {
  Resolved r;
  if (a.host.empty()) {
    // Every address: one IPv6 socket that also takes IPv4 (v6only off), or
    // IPv4 alone on a host without IPv6.
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      close(probe);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&r.addr);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_any;
      sa->sin6_port = htons(a.port);
      r.len = sizeof(sockaddr_in6);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&r.addr);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_ANY);
      sa->sin_port = htons(a.port);
      r.len = sizeof(sockaddr_in);
    }
    return r;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(a.port);
  int rc = getaddrinfo(a.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return base::Fail(base::ErrnoError("resolve", errno));
    return base::Fail(std::string(gai_strerror(rc)));
  }
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  std::memcpy(&r.addr, pick->ai_addr, pick->ai_addrlen);
  r.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return r;
}

std::string Describe(const sockaddr_storage& ss, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof(buf));
    *port = ntohs(sa->sin6_port);
    return fmt::format("[{}]:{}", buf, *port);
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof(buf));
  *port = ntohs(sa->sin_port);
  return fmt::format("{}:{}", buf, *port);
}

MHD_Result Reply(MHD_Connection* conn, unsigned status, std::string_view body,
                 std::string_view contentType, bool allow = false) {
  const MHDAPI& mhd = MHD();
  // The body must be copied: it belongs to the caller and may be gone before the library has sent
  // it.
  MHD_Response* resp = mhd.create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  std::string ct(contentType);
  mhd.add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, ct.c_str());
  if (allow) mhd.add_response_header(resp, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_Result rc = mhd.queue_response(conn, status, resp);
  // Drops only this function's reference; the library holds its own on a queued response until it
  // is done with it.
  mhd.destroy_response(resp);
  return rc;
}

MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, size_t* /*uploadSize*/,
                  void** /*state*/) {
  const auto& source = *static_cast<const Server::Source*>(cls);
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // The library passes the path without its query string, so "/metrics?x=1" matches but
  // "/metrics/" does not. The path is tested before the method: a POST to another path gets 404,
  // not 405.
  if (std::string_view(url) != "/metrics") {
    return Reply(conn, MHD_HTTP_NOT_FOUND, "404 page not found\n", kText);
  }
  std::string_view m(method);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    return Reply(conn, MHD_HTTP_METHOD_NOT_ALLOWED, "405 method not allowed\n", kText, true);
  }
  const char* accept = MHD().lookup_connection_value(conn, MHD_HEADER_KIND, "Accept");
  Format f = Negotiate(accept != nullptr ? accept : "");
  std::string page;
  // Covers source() as well as Render: an exception must not unwind through the C library that
  // called this function.
  try {
    page = Render(source(), f);
  } catch (const std::exception& e) {
    return Reply(conn, MHD_HTTP_INTERNAL_SERVER_ERROR, std::string("500 ") + e.what() + "\n",
                 kText);
  }
  return Reply(conn, MHD_HTTP_OK, page, ContentType(f));
}

}  // namespace

Server::Server(std::string listen, Source source)
    : listen_(std::move(listen)), source_(std::move(source)) {}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  if (daemon_ != nullptr) return {};
  std::string ctx = "metrics: listen " + listen_;
  auto a = config::ParseListen(listen_);
  if (!a) return base::Fail(a.error());
  auto r = Resolve(*a);
  if (!r) return base::Fail(base::Wrap(ctx, r.error()));
  auto mhd = LoadMHD();
  if (!mhd) return base::Fail(base::Wrap(ctx + ": cannot start the HTTP server", mhd.error()));

  base::UniqueFd fd(socket(r->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(base::ErrnoError(ctx, errno));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (r->addr.ss_family == AF_INET6) {
    // Dual-stack only for the wildcard; "[::1]:9100" means IPv6 alone.
    int v6only = a->host.empty() ? 0 : 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&r->addr), r->len) != 0 ||
      listen(fd.get(), static_cast<int>(kMaxConnections)) != 0) {
    return base::Fail(base::ErrnoError(ctx, errno));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return base::Fail(base::ErrnoError(ctx, errno));
  }

  MHD_Daemon* d;
  {
    // The library's thread inherits this mask.
    base::ScopedSignalBlock block;
    d = (*mhd)->start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr,
                             nullptr, &Handle, const_cast<Source*>(&source_),
                             MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd.get()),
                             MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                             MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSeconds, MHD_OPTION_END);
  }
  if (d == nullptr) return base::Fail(ctx + ": cannot start the HTTP server");
  fd.release();  // the daemon closes it when stopped
  daemon_ = d;
  bound_ = Describe(bound, &port_);
  return {};
}

// Must not run on the library's thread, for example from within the source: stop_daemon waits for
// that thread to end. bound_ and port_ keep their last values.
void Server::Stop() {
  if (daemon_ == nullptr) return;
  MHD().stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace metrics
