// A real rsyslogd for the syslog sink's tests and benchmarks, started on
// free loopback ports with its own configuration and directory: one TCP, one
// RELP, one UDP and (with certificates) one TLS input, each writing every
// message it parsed, field by field, to its own file. Used from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output/test_server.h"

namespace output::testing {

// A loopback port that was free a moment ago, for SOCK_STREAM or SOCK_DGRAM.
uint16_t freePort(int type);

// Whether something accepts TCP connections on the loopback `port`.
bool listening(uint16_t port);

// Whether rsyslogd is installed.
bool haveRsyslog();

class Rsyslog {
 public:
  struct Ports {
    uint16_t tcp = 0, relp = 0, udp = 0, tls = 0;
    uint16_t tlsAuth = 0;  // TLS that takes only clients with a certificate of the CA
    uint16_t relpDirect = 0;  // RELP tuned for throughput (see the constructor)
  };

  // Writes the configuration into `dir`; `pki` (may be null) adds TLS.
  // `directRELP` adds a second RELP input, "relpdirect", whose ruleset runs
  // its action in the input's own thread (queue.type="Direct") instead of
  // handing every message to the main queue's worker.
  Rsyslog(const std::string& dir, const TestPKI* pki, bool directRELP = false);
  ~Rsyslog() { kill(15); }
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  // Starts rsyslogd (again) and waits until its inputs listen.
  bool start();
  // Sends `sig` and waits for the process to end.
  void kill(int sig);

  const Ports& ports() const { return ports_; }
  pid_t pid() const { return pid_; }
  std::string file(const std::string& input) const { return dir_ + "/" + input + ".log"; }
  // The lines of an input's file, once `n` have arrived or a few seconds
  // have passed (and a little longer, so that a duplicate would be seen).
  std::vector<std::string> lines(const std::string& input, size_t n) const;

 private:
  std::string dir_;
  Ports ports_;
  pid_t pid_ = -1;
};

}  // namespace output::testing
