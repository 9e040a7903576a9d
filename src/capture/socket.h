// The packet socket behind each captured interface, opened so that nothing
// unfiltered, and nothing from another interface, is ever queued on it.
//
// Internal to the capture; the socket filter tests open their sockets here
// too, so that they test the sockets the capture reads.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "capture/ring.h"

namespace capture {

// How a socket's frames are read.
enum class ReadMode {
  kRing,     // a memory-mapped TPACKET_V3 ring, else (see `note`) kReceive
  kReceive,  // one receive call per frame
};

struct PacketSocket {
  base::UniqueFd fd;
  std::optional<RxRing> ring;  // set when frames arrive through a ring
  // Why a ring was asked for and not set up ("" when it was, or not asked
  // for): one line for the agent's log.
  std::string note;
};

// `prog` behind a test that refuses, first of all, every frame whose 802.1Q
// tag the kernel took out of the frame (a link that carries a VLAN sees those
// frames before the VLAN does).
std::vector<sock_filter> refusingVlanTagged(std::span<const sock_filter> prog);

// Opens, filters and binds a packet socket on the interface `name`. With
// ReadMode::kRing the socket gets a ring of `bufBytes` (see ringLayout; 0 or
// less: the kernel's default receive buffer size), falling back to a plain
// socket when the kernel refuses the ring; with kReceive, or after such a
// fallback, the receive buffer is set to `bufBytes` when above 0 (a refusal
// is ignored). Errors: "capture: interface %s: %w" (no such interface, or not
// an Ethernet link), "capture: socket on %s: %w (need CAP_NET_RAW)",
// "capture: attach filter on %s: %w", "capture: bind %s: %w".
[[nodiscard]] base::Result<PacketSocket> openPacketSocket(const std::string& name,
                                                          const sock_fprog& filter,
                                                          int bufBytes, ReadMode mode);

}  // namespace capture
