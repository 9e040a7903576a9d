// Socket owner lookups through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag): given the exact tuple of a TCP or UDP
// connection, the owning socket's uid, inode and cgroup v2 id.
//
// Threads: one `SockDiag` serves one thread at a time (a request and its
// reply share the socket); callers that share one serialise around it. The
// netlink socket belongs to the network namespace of the thread that calls
// `Open`. `encodeRequest` and `decodeDatagram` are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "attrib/tuple.h"
#include "base/fd.h"
#include "base/result.h"

namespace attrib {

// What the kernel reports about one socket.
struct SockInfo {
  uint8_t family = 0;
  uint8_t state = 0;  // TCP state numbers (UDP: 1 connected, 7 unconnected)
  uint16_t localPort = 0;
  uint32_t uid = 0;
  uint32_t inode = 0;
  uint64_t cgroupId = 0;
  // False for replies that stand for no full socket (a connection still in
  // the handshake queue, or in TIME_WAIT): those carry no owner at all.
  bool hasCgroup = false;
};

// How a lookup may widen its search.
enum class Direction : uint8_t {
  // The host opened the connection: only the connection's own socket counts.
  kOutbound,
  // A peer opened it: the accepted socket, else the socket listening on the
  // local port (the connection may still wait in its accept queue).
  kInbound,
};

// What one datagram of replies said about the request with a given
// sequence number, when it said nothing wrong.
enum class Outcome : uint8_t {
  kNone,     // nothing for this request in the datagram (keep reading)
  kSockets,  // one or more socket messages were passed on
  kDone,     // end of a dump (after any sockets in the same datagram)
  // The kernel has no socket for the request (its ENOENT): the common
  // answer for a connection already gone, so it costs no error text.
  kNoSocket,
};

// Why the reply decoder gave up on a datagram that no kernel error explains:
// the reason of its error.
enum class Refusal : uint8_t {
  kNone,
  kMalformed,  // "sock_diag: malformed reply"
};

// Bytes of one SOCK_DIAG_BY_FAMILY request for `t` (exact lookup when
// `dump` is false; a dump of every socket of the family and protocol whose
// local port is `t.localPort` when true).
// `out` is resized to the request (its capacity is reused: no allocation
// once it has held one dump request).
void encodeRequest(const Tuple& t, uint32_t seq, bool dump, std::vector<uint8_t>& out);
inline std::vector<uint8_t> encodeRequest(const Tuple& t, uint32_t seq, bool dump) {
  std::vector<uint8_t> b;
  encodeRequest(t, seq, dump, b);
  return b;
}

// Walks the netlink messages of one datagram. Messages whose sequence
// number is not `seq` are skipped (late replies of an abandoned request);
// every socket message of `seq` is decoded with bounds checks and stored in
// `out[*count]` while `*count < maxSockets`; `*count` grows by one for every
// socket message, stored or not. Never reads outside `buf`. Errors: the
// kernel refused the request for a reason other than ENOENT ("sock_diag:
// <errno text>", its errno as the code), or the datagram is malformed
// ("sock_diag: malformed reply", Refusal::kMalformed).
[[nodiscard]] base::Result<Outcome> decodeDatagram(std::span<const uint8_t> buf, uint32_t seq,
                                                   SockInfo* out, size_t maxSockets,
                                                   size_t* count);

class SockDiag {
 public:
  struct Options {
    // Longest wait for the kernel's reply. The kernel answers an exact
    // lookup while handling the request, so this only bites when another
    // diagnostics user holds the kernel's lock or a dump is long.
    std::chrono::microseconds Timeout{2000};
  };

  // Opens the netlink socket (close-on-exec, non-blocking). Needs no
  // capability. Error texts: "socket NETLINK_SOCK_DIAG: <errno text>".
  [[nodiscard]] static base::Result<SockDiag> Open(Options opts);
  [[nodiscard]] static base::Result<SockDiag> Open() { return Open(Options{}); }

  SockDiag(SockDiag&&) noexcept = default;
  SockDiag& operator=(SockDiag&&) noexcept = default;

  // The socket that owns the connection `t`: the owner when found, nullopt
  // when no socket with an owner matches (gone, in TIME_WAIT, only in the
  // handshake queue with no listener, or a listener on an outbound
  // connection's port). Errors are netlink failures and timeouts; the next
  // call starts clean either way.
  [[nodiscard]] base::Result<std::optional<SockInfo>> Find(const Tuple& t, Direction dir);

  // The socket bound to local port `port` for UDP or TCP of `family` (dumps
  // the kernel's table filtered on the port: costs far more than `Find`,
  // and grows with the table size). When several sockets share the port
  // (SO_REUSEPORT) and disagree on owner uid or cgroup, nullopt: a guess
  // would name the wrong owner.
  [[nodiscard]] base::Result<std::optional<SockInfo>> FindLocalPort(uint8_t family, uint8_t proto,
                                                                    uint16_t port);

 private:
  SockDiag(base::UniqueFd fd, Options opts) : fd_(std::move(fd)), opts_(opts) {}
  // Sends one request and collects the sockets of its reply into found_.
  [[nodiscard]] base::Status exchange(const Tuple& t, bool dump);
  [[nodiscard]] base::Result<std::optional<SockInfo>> findOnce(const Tuple& t);
  // What Find makes of the exact lookup's answer `r` (may ask again for
  // the listener).
  [[nodiscard]] base::Result<std::optional<SockInfo>> judge(const Tuple& t, Direction dir,
                                                            std::optional<SockInfo> r);

  base::UniqueFd fd_;
  Options opts_;
  uint32_t seq_ = 0;
  std::vector<uint8_t> req_;
  std::vector<uint8_t> buf_;
  std::vector<SockInfo> found_;
  size_t foundCount_ = 0;  // sockets in the last reply, also those found_ had no room for
};

}  // namespace attrib
