#include "output/rsyslog.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace output::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

bool listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}


uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool haveRsyslog() { return std::system("command -v rsyslogd >/dev/null 2>&1") == 0; }

Rsyslog::Rsyslog(const std::string& dir, const TestPKI* pki, bool directRELP) : dir_(dir) {
  ports_.tcp = freePort(SOCK_STREAM);
  ports_.relp = freePort(SOCK_STREAM);
  if (directRELP) ports_.relpDirect = freePort(SOCK_STREAM);
  ports_.udp = freePort(SOCK_DGRAM);
  if (pki != nullptr) {
    ports_.tls = freePort(SOCK_STREAM);
    ports_.tlsAuth = freePort(SOCK_STREAM);
  }
  std::ofstream c(dir_ + "/rsyslog.conf");
  c << "global(workDirectory=\"" << dir_ << "\" maxMessageSize=\"64k\"";
  if (pki != nullptr) {
    c << " defaultNetstreamDriverCAFile=\"" << pki->caCert << "\""
      << " defaultNetstreamDriverCertFile=\"" << pki->serverCert << "\""
      << " defaultNetstreamDriverKeyFile=\"" << pki->serverKey << "\"";
  }
  c << ")\n"
    << "module(load=\"imtcp\" maxSessions=\"50\")\nmodule(load=\"imrelp\")\n"
    << "module(load=\"imudp\")\n"
    << "template(name=\"fields\" type=\"string\" string=\"%protocol-version%|%pri%|"
       "%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\\n\")\n";
  for (const char* n : {"tcp", "relp", "udp", "tls", "tlsauth"}) {
    c << "ruleset(name=\"" << n << "\") { action(type=\"omfile\" file=\"" << file(n)
      << "\" template=\"fields\") }\n";
  }
  if (directRELP) {
    c << "ruleset(name=\"relpdirect\" queue.type=\"Direct\") { action(type=\"omfile\" file=\""
      << file("relpdirect") << "\" template=\"fields\") }\n"
      << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << ports_.relpDirect
      << "\" ruleset=\"relpdirect\")\n";
  }
  c << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << ports_.tcp
    << "\" ruleset=\"tcp\")\n"
    << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << ports_.relp
    << "\" ruleset=\"relp\")\n"
    << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << ports_.udp
    << "\" ruleset=\"udp\" rcvbufSize=\"4m\")\n";
  if (pki != nullptr) {
    c << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << ports_.tls
      << "\" ruleset=\"tls\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
         " streamDriver.authMode=\"anon\")\n";
    c << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << ports_.tlsAuth
      << "\" ruleset=\"tlsauth\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
         " streamDriver.authMode=\"x509/certvalid\")\n";
  }
}

bool Rsyslog::start() {
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test or benchmark that dies must not leave its receiver behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string conf = dir_ + "/rsyslog.conf", pidf = dir_ + "/rsyslog.pid";
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidf.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once every input listens.
  for (int i = 0; i < 100; i++) {
    if (listening(ports_.tcp) && listening(ports_.relp) &&
        (ports_.relpDirect == 0 || listening(ports_.relpDirect)) &&
        (ports_.tls == 0 || (listening(ports_.tls) && listening(ports_.tlsAuth)))) {
      std::this_thread::sleep_for(100ms);  // imudp binds alongside
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void Rsyslog::kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::vector<std::string> Rsyslog::lines(const std::string& input, size_t n) const {
  std::vector<std::string> got;
  for (int i = 0; i < 100; i++) {
    got = readLines(file(input));
    if (got.size() >= n) break;
    std::this_thread::sleep_for(50ms);
  }
  // Anything beyond `n` (a duplicate) would arrive right behind.
  std::this_thread::sleep_for(100ms);
  return readLines(file(input));
}

}  // namespace output::testing
