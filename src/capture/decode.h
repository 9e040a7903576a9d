// Decoding of captured link-layer frames: Ethernet II, then IPv4 or IPv6, then
// UDP carried directly. Ports are not looked at; the socket filter decides
// what counts as DNS.
//
// Stateless and allocation-free; any number of threads may decode at once,
// each on its own buffer. Never reads outside the bytes it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.h"
#include "net/ip.h"

namespace capture {

// One decoded UDP datagram. `Payload` points into the frame buffer and is only
// valid until that buffer is reused.
struct UDPPacket {
  net::IPAddr SrcIP;
  net::IPAddr DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::span<const uint8_t> Payload;
};

// One captured UDP datagram as the capture hands it to its handler: the same
// fields as UDPPacket, with a payload the observation owns.
struct Observation {
  net::IPAddr SrcIP;
  net::IPAddr DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::vector<uint8_t> Payload;
};

// The decoder's one refusal. It carries no data (every refusal is the same
// error), so refusing a frame allocates nothing.
struct NotUDPFrame {
  static constexpr std::string_view kText = "capture: not an IPv4/IPv6 UDP frame";
  std::string_view text() const { return kText; }
  base::Error error() const { return base::Error(std::string(kText)); }
  bool operator==(const NotUDPFrame&) const = default;
};

using DecodeResult = tl::expected<UDPPacket, NotUDPFrame>;

// Decodes one frame, exactly the bytes received. IPv4-mapped IPv6 addresses
// come back as plain IPv4. The payload ends at the UDP length when that length
// is between 8 and what the frame holds (so Ethernet padding is cut off), else
// at the end of the frame (so a datagram cut by the snap length keeps what was
// captured). Refuses (NotUDPFrame) anything else: short frames, other
// EtherTypes (802.1Q tags included), bad IPv4 header lengths, non-UDP
// protocols, IPv4 fragments past the first, IPv6 extension headers, UDP parts
// shorter than 8 bytes.
[[nodiscard]] DecodeResult decodeEthUDP(std::span<const uint8_t> frame);

// The observation for a decoded packet: the one copy of its payload.
Observation makeObservation(const UDPPacket& pkt);

}  // namespace capture
