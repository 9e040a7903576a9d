// The classic BPF socket filters that keep everything but DNS over UDP port 53
// (or, for the second capture, TCP port 53) out of the capture sockets, and
// the helpers that hand them to the kernel.
//
// The program is a small list of symbolic instructions assembled into the
// kernel's `sock_filter` layout. Everything here is stateless and safe from
// any thread.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace capture {

// The capture scope: "host" (drop frames addressed to another host's link
// address) or "all". Compared exactly; anything else is refused.
using Scope = std::string;

inline constexpr std::string_view kScopeHost = "host";
inline constexpr std::string_view kScopeAll = "all";

// Frames the filter accepts are cut to this many bytes.
inline constexpr uint32_t kSnapLen = 4096;
// The same for TCP segments: a segment merged by the receive offload can be
// far longer than a datagram, and a cut one would leave a gap in its stream.
inline constexpr uint32_t kTCPSnapLen = 65535;

// The transport a filter keeps.
enum class Transport : uint8_t { kUDP, kTCP };

// One symbolic classic-BPF instruction. Jump distances count the instructions
// skipped after the jump itself, exactly as the kernel reads them.
struct Instruction {
  enum class Op : uint8_t {
    kLoadPacketType,  // A = the frame's packet type (ancillary load)
    kLoadAbsolute,    // A = `size` bytes at frame offset k
    kLoadIndirect,    // A = `size` bytes at frame offset X + k
    kLoadIPv4HdrLen,  // X = 4 * (byte at offset k & 0xf)
    kJumpEqual,       // A == k ? skip skipTrue : skip skipFalse
    kJumpSet,         // (A & k) != 0 ? skip skipTrue : skip skipFalse
    kReturn,          // deliver at most k bytes (0 drops the frame)
  };
  Op op = Op::kReturn;
  uint32_t k = 0;
  uint32_t size = 0;  // loads only: 1, 2 or 4
  uint32_t skipTrue = 0;
  uint32_t skipFalse = 0;
};

// The two host-scope instructions: drop PACKET_OTHERHOST frames. The drop
// jump is sized from `dnsPortBody` so it lands on the program's final drop.
std::vector<Instruction> scopeHostPrefix();

// The 20 instructions that accept IPv4 (first fragment only, any header
// length) and IPv6 (no extension header) UDP with port 53 at either end, cut
// to kSnapLen bytes, and drop everything else. Ends in the accept and the drop.
// With Transport::kTCP the same for TCP, cut to kTCPSnapLen.
std::vector<Instruction> dnsPortBody(Transport t = Transport::kUDP);

// Turns symbolic instructions into raw ones. Fails on an unknown load size, a
// jump distance above 255 or beyond the last instruction, an empty or
// over-long program, or one whose last instruction is not a return.
[[nodiscard]] base::Result<std::vector<sock_filter>> assemble(std::span<const Instruction> prog);

// The assembled filter for `scope`: 22 instructions for "host", 20 for "all".
// Any other scope gives "unknown capture scope %q"; an assembly error is
// returned unchanged.
[[nodiscard]] base::Result<std::vector<sock_filter>> dnsFilter(
    std::string_view scope, Transport t = Transport::kUDP);

// True when the host stores the low byte of a 16-bit value first.
bool hostIsLittleEndian();

// Host to network (big-endian) order. The name is parenthesised so that the C
// library's function-like macro of the same name (<netinet/in.h>) does not
// expand here; where that macro is in scope, call it as (capture::htons)(v).
uint16_t(htons)(uint16_t v);

// Address of the first instruction, or null for an empty program. The kernel
// reads the instructions in place while SO_ATTACH_FILTER runs, so `prog` must
// stay alive and unchanged until the option call returns.
sock_filter* unsafeFilterPtr(std::vector<sock_filter>& prog);

// The record SO_ATTACH_FILTER takes, pointing into `prog` (same lifetime rule
// as unsafeFilterPtr). `prog` must hold at most BPF_MAXINSNS instructions,
// which assemble guarantees.
sock_fprog filterProg(std::vector<sock_filter>& prog);

}  // namespace capture
