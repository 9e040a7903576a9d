/*
 * Runs the metrics server on loopback ports and talks to it as a client would, mostly through
 * libcurl. Fetch turns one request into a Reply, and Source supplies the snapshots while counting
 * how often it is asked. The tests cover routing and formats, the forms of listen address, failed
 * starts, stop and restart, the signal mask of the server's thread, and clients that stall or
 * scrape at the same time. Most servers listen on port 0, so the port has to be read back after
 * Start.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "metrics/om.h"
#include "metrics/render.h"

namespace metrics {
namespace {

// The outcome of one request. If no response arrived, `rc` tells why and `code` stays 0.
struct Reply {
  long code = 0;
  std::string contentType;
  std::string allow;
  std::string body;
  CURLcode rc = CURLE_OK;
};

// Appends, because libcurl may deliver a body in several pieces. Returning anything but the full
// byte count would make libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

size_t Header(char* p, size_t size, size_t n, void* ud) {
  std::string_view h(p, size * n);
  // The data is not null-terminated, so the length is checked before the 7 characters of "Allow: "
  // are compared. "Allow: GET, HEAD\r\n" is stored as "GET, HEAD".
  if (h.size() > 7 && strncasecmp(h.data(), "Allow: ", 7) == 0) {
    auto* out = static_cast<std::string*>(ud);
    *out = std::string(h.substr(7));
    while (!out->empty() && (out->back() == '\r' || out->back() == '\n')) out->pop_back();
  }
  return size * n;
}

// Makes one request on a fresh handle, so nothing such as an open connection carries over between
// calls, and threads can call it at the same time.
Reply Fetch(const std::string& url, const std::string& method = "GET",
            const std::string& accept = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns a server that hangs into a failed check instead of a test that never ends.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.allow);
  if (method == "HEAD") {
    // Not a custom request named HEAD, with which libcurl would still wait for a body.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // libcurl keeps this pointer without copying the data; a literal lives long enough.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "x=1");
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* hdrs = nullptr;
  if (!accept.empty()) hdrs = curl_slist_append(hdrs, ("Accept: " + accept).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  r.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  // The string belongs to the handle, so it is copied before the cleanup. It is null when there
  // was no Content-Type.
  if (ct != nullptr) r.contentType = ct;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return r;
}

constexpr const char* kOpenMetrics = "application/openmetrics-text; version=1.0.0";

// A source like the agent's: atomics read on the server's thread.
struct Source {
  std::atomic<uint64_t> sent{0};
  // Counts the snapshots taken, which shows whether a request reached the source at all.
  std::atomic<int> calls{0};
  Snapshot operator()() {
    calls++;
    Snapshot s;
    s.version = "9.9.9";
    s.sent = sent.load();
    s.kernelDrops = {{"eth0", 7}};
    return s;
  }
};

std::string Url(const Server& srv, std::string_view path = "/metrics") {
  return "http://" + srv.Address() + std::string(path);
}

TEST(Server, ServesMetricsAndRejectsTheRest) {
  Source src;
  // The lambda refers to src, so src must outlive the server. Declared first, it is destroyed
  // last; the other tests keep the same order.
  Server srv("127.0.0.1:0", [&] { return src(); });
  ASSERT_TRUE(srv.Start()) << "start";
  ASSERT_NE(srv.Port(), 0);
  EXPECT_EQ(srv.Address(), "127.0.0.1:" + std::to_string(srv.Port()));

  src.sent = 13;
  Reply om = Fetch(Url(srv), "GET", kOpenMetrics);
  ASSERT_EQ(om.rc, CURLE_OK) << curl_easy_strerror(om.rc);
  EXPECT_EQ(om.code, 200);
  EXPECT_EQ(om.contentType, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // Built by hand with the values Source gives, so the body can be compared with Render's output
  // byte for byte.
  Snapshot want;
  want.version = "9.9.9";
  want.sent = 13;
  want.kernelDrops = {{"eth0", 7}};
  EXPECT_EQ(om.body, Render(want));

  // Each scrape reads the source anew.
  src.sent = 14;
  Reply prom = Fetch(Url(srv));
  EXPECT_EQ(prom.code, 200);
  EXPECT_EQ(prom.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(prom.body.find("\nferrowatch_sent_total 14\n"), std::string::npos) << prom.body;
  EXPECT_EQ(prom.body.find("# EOF"), std::string::npos);

  Reply head = Fetch(Url(srv), "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_TRUE(head.body.empty());

  // The path is judged before the method: a POST to an unknown path gives 404, not 405. Only a 405
  // carries an Allow header.
  struct {
    std::string path, method;
    long code;
    std::string allow;
  } rejects[] = {
      {"/", "GET", 404, ""},
      {"/metricsx", "GET", 404, ""},
      {"/metrics/", "GET", 404, ""},
      {"/other", "POST", 404, ""},
      {"/metrics", "POST", 405, "GET, HEAD"},
      {"/metrics", "PUT", 405, "GET, HEAD"},
      {"/metrics", "DELETE", 405, "GET, HEAD"},
  };
  // Read here instead of being a fixed number, so the test does not depend on whether HEAD takes a
  // snapshot.
  int before = src.calls;
  for (const auto& r : rejects) {
    Reply got = Fetch(Url(srv, r.path), r.method);
    EXPECT_EQ(got.rc, CURLE_OK) << r.method << " " << r.path;
    EXPECT_EQ(got.code, r.code) << r.method << " " << r.path;
    EXPECT_EQ(got.allow, r.allow) << r.method << " " << r.path;
  }
  EXPECT_EQ(src.calls, before) << "a rejected request read the snapshot";

  // A query string does not change the path.
  EXPECT_EQ(Fetch(Url(srv, "/metrics?x=1")).code, 200);
}

// The served page, fetched by another client, passes the OpenMetrics parser.
TEST(Server, PageParsesAsOpenMetrics) {
  Source src;
  src.sent = 5;
  Server srv("127.0.0.1:0", [&] { return src(); });
  ASSERT_TRUE(srv.Start());
  auto p = metrics_test::RunParser(Url(srv));
  SKIP_WITHOUT_PARSER(p);
  ASSERT_EQ(p.rc, 0) << p.raw;
  EXPECT_EQ(p.lines.count("C|application/openmetrics-text; version=1.0.0; charset=utf-8"), 1u)
      << p.raw;
  EXPECT_EQ(p.lines.count("S|ferrowatch_sent_total||5.0"), 1u) << p.raw;
  EXPECT_EQ(p.lines.count("S|ferrowatch_capture_kernel_drops_total|interface=" +
                          metrics_test::Hex("eth0") + "|7.0"),
            1u)
      << p.raw;
  EXPECT_EQ(p.lines.count("S|ferrowatch_build_info|version=" + metrics_test::Hex("9.9.9") +
                          "|1.0"),
            1u)
      << p.raw;
}

// Tries a bind, because a socket can often be created even where IPv6 has no loopback address. The
// zeroed struct asks for port 0, so a port in use cannot make it fail.
bool HaveIPv6Loopback() {
  base::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

TEST(Server, ListenForms) {
  Source src;
  {
    Server srv("localhost:0", [&] { return src(); });
    ASSERT_TRUE(srv.Start());
    EXPECT_EQ(srv.Address(), "127.0.0.1:" + std::to_string(srv.Port()));
    EXPECT_EQ(Fetch(Url(srv)).code, 200);
  }
  // Returns from the test, so the IPv4 part has to come before it.
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  {
    Server srv("[::1]:0", [&] { return src(); });
    ASSERT_TRUE(srv.Start());
    EXPECT_EQ(srv.Address(), "[::1]:" + std::to_string(srv.Port()));
    EXPECT_EQ(Fetch(Url(srv)).code, 200);
    // IPv6 only: the same port on IPv4 loopback is not this server.
    Reply v4 = Fetch("http://127.0.0.1:" + std::to_string(srv.Port()) + "/metrics");
    // Not a check for a refused connection, since some other program might hold that port on IPv4.
    EXPECT_NE(v4.code, 200);
  }
  {
    // No host: every address of both families.
    Server srv(":0", [&] { return src(); });
    ASSERT_TRUE(srv.Start());
    std::string port = std::to_string(srv.Port());
    EXPECT_EQ(srv.Address(), "[::]:" + port);
    EXPECT_EQ(Fetch("http://127.0.0.1:" + port + "/metrics").code, 200);
    EXPECT_EQ(Fetch("http://[::1]:" + port + "/metrics").code, 200);
  }
}

TEST(Server, StartErrors) {
  // A port held by another socket.
  base::UniqueFd busy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // On Linux a listening socket keeps its port even from one that sets SO_REUSEADDR; a socket that
  // is merely bound might not.
  ASSERT_EQ(listen(busy.get(), 1), 0);
  socklen_t len = sizeof(sa);
  // Port 0 was asked for above, so the port the kernel chose is read back here.
  getsockname(busy.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::string held = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct {
    std::string listen;
    std::string err;
  } cases[] = {
      {held, "metrics: listen " + held + ": Address already in use"},
      // TEST-NET-1: no interface of this host has it.
      {"192.0.2.1:0", "metrics: listen 192.0.2.1:0: Cannot assign requested address"},
      {"127.0.0.1", "metrics.listen must be host:port, got \"127.0.0.1\""},
  };
  for (const auto& c : cases) {
    Server srv(c.listen, [] { return Snapshot{}; });
    auto st = srv.Start();
    ASSERT_FALSE(st) << c.listen;
    EXPECT_EQ(st.error().msg, c.err);
    // A failed Start must not leave the server half started.
    EXPECT_FALSE(srv.Running());
  }
  // A name that does not resolve names the address and the resolver's reason.
  Server srv("no-such-host.invalid:0", [] { return Snapshot{}; });
  auto st = srv.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("metrics: listen no-such-host.invalid:0: "))
      << st.error().msg;
}

TEST(Server, StopReleasesThePortAndRestarts) {
  Source src;
  Server first("127.0.0.1:0", [&] { return src(); });
  ASSERT_TRUE(first.Start());
  // Saved before Stop, with the real port in place of 0, so the second server has to bind the very
  // same port.
  std::string addr = first.Address();
  first.Stop();
  first.Stop();  // idempotent
  EXPECT_FALSE(first.Running());
  Reply gone = Fetch("http://" + addr + "/metrics");
  EXPECT_EQ(gone.rc, CURLE_COULDNT_CONNECT);

  Server second(addr, [&] { return src(); });
  ASSERT_TRUE(second.Start()) << "port not released by Stop";
  EXPECT_EQ(Fetch(Url(second)).code, 200);
  second.Stop();
  // The same object starts again, on the fixed port it has just given up.
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(Fetch(Url(second)).code, 200);
}

// The ids of this process's threads; the test compares the sets from before and after Start to
// find the new ones.
std::set<std::string> Tasks() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.insert(e->d_name);
  }
  closedir(d);
  return out;
}

uint64_t BlockedMask(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The mask is in hex after the 7 characters of "SigBlk:", and stoull skips the tab. A thread
    // that is already gone gives 0, which fails the check for blocked signals.
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// Signal n is bit n - 1 of the mask: SIGHUP (1) is 0x1, SIGINT (2) is 0x2 and SIGTERM (15) is
// 0x4000, so the test wants all of 0x4003.
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// The server's thread leaves the stop and reload signals to the main thread,
// and starting it leaves the caller's mask as it was.
TEST(Server, ThreadBlocksStopAndReloadSignals) {
  sigset_t before;
  // With a null new set this only reads the mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  auto old = Tasks();
  Server srv("127.0.0.1:0", [] { return Snapshot{}; });
  ASSERT_TRUE(srv.Start());
  auto now = Tasks();
  int fresh = 0;
  for (const auto& t : now) {
    if (old.count(t) > 0) continue;
    fresh++;
    uint64_t m = BlockedMask(t);
    EXPECT_EQ(m & (Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGHUP)),
              Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGHUP))
        << "thread " << t << " SigBlk " << std::hex << m;
  }
  EXPECT_GE(fresh, 1);
  EXPECT_LE(fresh, 2) << "more threads than one server needs";
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
  }
}

// A client that connects and sends nothing does not hold up the next scrape.
TEST(Server, SilentClientDoesNotBlockOthers) {
  Source src;
  Server srv("127.0.0.1:0", [&] { return src(); });
  ASSERT_TRUE(srv.Start());
  base::UniqueFd idle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(srv.Port());
  ASSERT_EQ(connect(idle.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // Without the blank line that ends the headers, the server has to go on waiting on this
  // connection, which stays open during the fetch below.
  ASSERT_EQ(write(idle.get(), "GET /metr", 9), 9);  // a request never finished
  Reply r = Fetch(Url(srv));
  EXPECT_EQ(r.rc, CURLE_OK);
  EXPECT_EQ(r.code, 200);
}

// Scrapes from several clients while the counters move: every page is whole
// and a client never sees a counter go back.
TEST(Server, ConcurrentScrapes) {
  Source src;
  Server srv("127.0.0.1:0", [&] { return src(); });
  ASSERT_TRUE(srv.Start());
  std::atomic<bool> done{false};
  std::jthread bump([&] {
    while (!done) src.sent++;
  });
  std::vector<std::jthread> clients;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; t++) {
    clients.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < 15; i++) {
        Reply r = Fetch(Url(srv), "GET", kOpenMetrics);
        size_t at = r.body.find("\nferrowatch_sent_total ");
        if (r.code != 200 || !r.body.ends_with("# EOF\n") || at == std::string::npos) {
          bad++;
          continue;
        }
        // The searched text is 23 characters long, newline and space included, so this starts at
        // the number. The check above has ruled out npos.
        uint64_t v = std::stoull(r.body.substr(at + 23));
        // Equal values are fine, as two scrapes may fall between increments.
        if (v < last) bad++;
        last = v;
      }
    });
  }
  clients.clear();  // joins
  // Set after the clients are done, so the counter moves during all their scrapes, and before the
  // scope ends, because bump's destructor joins a loop that watches only this flag.
  done = true;
  EXPECT_EQ(bad, 0);
  // 3 clients with 15 scrapes each make 45, so no page came from a cache.
  EXPECT_GE(src.calls, 45);
}

}  // namespace
}  // namespace metrics
