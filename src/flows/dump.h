// Whole-table reads of the kernel's connection tracking: one request for
// every connection of both families, counters included, answered on a
// ctnetlink socket of its own, never the event subscription's.
//
// Threads: a Dumper is used by one thread at a time. The socket and the
// table it reads belong to the network namespace of the thread that calls
// `Open`; each request needs CAP_NET_ADMIN in the thread that makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "flows/ctnetlink.h"

struct mnl_socket;

namespace flows {

// What one dump found.
struct DumpCounts {
  uint64_t entries = 0;  // connection records handed to the callback
  uint64_t errors = 0;   // messages that did not decode (skipped)
};

// The request for the whole table, `seq` its sequence number: the
// conntrack GET with NLM_F_DUMP for family AF_UNSPEC (both families). Fills
// buf[0..n) and returns the length written, or 0 when `n` is too small.
size_t BuildDumpRequest(uint8_t* buf, size_t n, uint32_t seq);

// Walks one datagram of a dump's answer: calls onEntry(const CtFlow&) for
// each connection record with sequence number `seq`, counts what does not
// decode. Returns true once the answer's end (NLMSG_DONE) is seen; fails
// with the kernel's refusal or an end that reports a failure ("flows:
// netlink error: ...", its errno as the code) or "flows: truncated netlink
// message" for a broken frame. Messages
// of other sequence numbers (a reply left over from an earlier dump) are
// skipped. Pure: safe to feed arbitrary bytes.
[[nodiscard]] base::Result<bool> DecodeDumpDatagram(
    const uint8_t* p, size_t n, uint32_t seq, DumpCounts* counts,
    const std::function<void(const CtFlow&)>& onEntry);

class Dumper {
 public:
  // Opens and binds the socket. Errors: "flows: dial conntrack netlink:
  // ...".
  [[nodiscard]] static base::Result<std::unique_ptr<Dumper>> Open();
  ~Dumper();
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // Reads the whole table, calling onEntry for every connection in the
  // kernel's order, on the calling thread, while the answer arrives. Fails
  // with "flows: dump conntrack table: <cause>" when the request is refused
  // (EPERM without CAP_NET_ADMIN) or the answer breaks off; the entries
  // already handed over stay handed over, but such a dump is incomplete.
  [[nodiscard]] base::Result<DumpCounts> Dump(const std::function<void(const CtFlow&)>& onEntry);

 private:
  struct MnlClose {
    void operator()(mnl_socket* s) const;
  };
  Dumper() = default;

  std::unique_ptr<mnl_socket, MnlClose> conn_;
  uint32_t seq_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
};

}  // namespace flows
