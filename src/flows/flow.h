// The flow record that flow watching hands to the agent.
//
// A `Flow` is one connection event (created or destroyed) seen by the
// kernel's connection tracking, already oriented from the host's point of
// view. It is a self-contained value: copy it freely between threads.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/ip.h"

namespace flows {

enum FlowKind : int64_t {
  FlowNew = 0,     // the connection was created
  FlowClosed = 1,  // the connection was destroyed
  FlowUpdate = 2,  // a live connection as a periodic table dump listed it
};

struct Flow {
  FlowKind Kind = FlowNew;
  // True when SrcIP is one of the host's own addresses.
  bool Outbound = false;
  uint8_t Proto = 0;
  // The side that opened the connection; never swapped for inbound flows.
  net::IPAddr SrcIP;
  uint16_t SrcPort = 0;  // 0 for ICMP and ICMPv6
  net::IPAddr DstIP;
  uint16_t DstPort = 0;  // 0 for ICMP and ICMPv6
  // Byte counts as the host sees them: the connection's totals so far, set
  // for FlowClosed and FlowUpdate only.
  uint64_t InputBytes = 0;
  uint64_t OutputBytes = 0;
  // The kernel's connection identifier, when the message carried one.
  bool HasID = false;
  uint32_t ID = 0;
  // When the kernel's message reached the agent: taken off the netlink
  // socket, before any hand-off between threads.
  std::chrono::system_clock::time_point Time;
  // The watcher's number for the message this record came from, in order of
  // arrival from 1 (0 for a record made elsewhere).
  uint64_t Seq = 0;
  bool HasICMP = false;
  uint8_t ICMPType = 0;
  uint8_t ICMPCode = 0;
};

}  // namespace flows
