// Decoding of the kernel's ctnetlink event messages.
//
// Pure functions over byte buffers: no kernel, no allocation on success, no
// read outside the given buffer whatever its content, so they can be fed
// arbitrary datagrams (unit tests, fuzzing). Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/result.h"
#include "net/ip.h"

namespace flows {

// What a conntrack message reports, from the message type and flags.
enum class CtEventKind : uint8_t {
  kNew,         // a connection was created
  kUpdate,      // a known connection changed
  kDestroy,     // a connection was destroyed
  kExpNew,      // an expectation was created
  kExpDestroy,  // an expectation was destroyed
};

// The parts of a connection record that flow conversion reads: the opening
// direction's tuple and the byte counters of both directions. Absent fields
// keep their zero values (an absent address is an invalid IPAddr).
struct CtFlow {
  net::IPAddr src;
  net::IPAddr dst;
  uint8_t proto = 0;
  uint16_t srcPort = 0;  // host order
  uint16_t dstPort = 0;
  bool hasICMP = false;  // both ICMP type and code were present
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  bool hasICMPv6 = false;  // both ICMPv6 type and code were present
  uint8_t icmpv6Type = 0;
  uint8_t icmpv6Code = 0;
  uint64_t origBytes = 0;   // 0 when the kernel sent no counters
  uint64_t replyBytes = 0;
  // The kernel's identifier of the connection while it lives (CTA_ID); it
  // may be given to another connection later, so it is only a key together
  // with the tuple.
  bool hasID = false;
  uint32_t id = 0;
};

struct CtEvent {
  CtEventKind kind = CtEventKind::kNew;
  // True for connection messages; expectation messages carry no record.
  bool hasFlow = false;
  CtFlow flow;
  // Set by the watcher, not the decoder: when the message was taken off the
  // socket (zero when unknown), and its place in the order of arrival
  // (from 1; 0 when it did not come through a watcher).
  std::chrono::system_clock::time_point received{};
  uint64_t seq = 0;
};

// Decodes one complete netlink message, header included; `len` is the
// message's length as framed (see decodeDatagram). Fails with a fixed text
// for a truncated header, a netlink error message, a type that is not a
// conntrack or expectation event, or an attribute whose length does not
// fit its container or its type.
[[nodiscard]] base::Result<CtEvent> decodeMessage(const uint8_t* msg, size_t len);

// Length of the message at the start of [p, p+n): checks that a whole header
// is there and that the length it declares fits in the buffer.
[[nodiscard]] base::Result<size_t> frameLength(const uint8_t* p, size_t n);

// Walks one datagram: calls onEvent(const CtEvent&) for each message that
// decodes and onError(base::Error) for each one that does not. A broken
// frame ends the walk with one error, since nothing after it can be
// trusted to be aligned. Returns the number of messages seen.
template <class OnEvent, class OnError>
size_t decodeDatagram(const uint8_t* p, size_t n, OnEvent&& onEvent, OnError&& onError) {
  size_t count = 0;
  while (n > 0) {
    base::Result<size_t> len = frameLength(p, n);
    if (!len) {
      onError(std::move(len.error()));
      break;
    }
    count++;
    base::Result<CtEvent> ev = decodeMessage(p, *len);
    if (ev) {
      onEvent(*ev);
    } else {
      onError(std::move(ev.error()));
    }
    // Messages are padded to 4 bytes; the last one may end without padding.
    size_t step = (*len + 3u) & ~size_t{3};
    if (step > n) step = n;
    p += step;
    n -= step;
  }
  return count;
}

}  // namespace flows
