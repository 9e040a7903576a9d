// Decoding of captured link-layer frames: Ethernet II, then IPv4 or IPv6, then
// UDP (or, for DNS over TCP, a TCP segment) carried directly. Ports are not
// looked at; the socket filter decides what counts as DNS.
//
// Stateless; allocates only a refusal's error. Any number of threads may
// decode at once, each on its own buffer. Never reads outside the bytes it is
// given.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// One decoded TCP segment. `Payload` points into the frame buffer and is only
// valid until that buffer is reused.
struct TCPPacket {
  net::IPAddr SrcIP;
  net::IPAddr DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint8_t Flags = 0;  // the header's low flag byte (FIN 0x01, SYN 0x02, RST 0x04, ...)
  std::span<const uint8_t> Payload;
};

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

// One captured datagram (or TCP segment) as the capture hands it to its
// handler: the same fields as the decoded packet, with a payload the
// observation owns.
struct Observation {
  net::IPAddr SrcIP;
  net::IPAddr DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::vector<uint8_t> Payload;
  uint8_t Proto = kProtoUDP;  // kProtoUDP, or kProtoTCP for a segment
  uint32_t Seq = 0;           // TCP only
  uint8_t TCPFlags = 0;       // TCP only
  // When the kernel received the frame, as time since the Unix epoch; zero
  // when the capture could not tell (the handler then uses its own clock).
  std::chrono::nanoseconds Time{0};
};

// Why the decoder refused a frame: the reason of its error. Each decoder has
// one refusal with one fixed text, whatever was wrong with the frame.
enum class Refusal : uint8_t {
  kNone,
  kNotUDPFrame,  // "capture: not an IPv4/IPv6 UDP frame"
  kNotTCPFrame,  // "capture: not an IPv4/IPv6 TCP frame"
};

inline constexpr std::string_view kNotUDPFrameText = "capture: not an IPv4/IPv6 UDP frame";
inline constexpr std::string_view kNotTCPFrameText = "capture: not an IPv4/IPv6 TCP frame";

using DecodeResult = tl::expected<UDPPacket, base::Error>;

// Decodes one frame, exactly the bytes received. IPv4-mapped IPv6 addresses
// come back as plain IPv4. The payload ends at the UDP length when that length
// is between 8 and what the frame holds (so Ethernet padding is cut off), else
// at the end of the frame (so a datagram cut by the snap length keeps what was
// captured). Refuses (Refusal::kNotUDPFrame) anything else: short frames, other
// EtherTypes (802.1Q tags included), bad IPv4 header lengths, non-UDP
// protocols, IPv4 fragments past the first, IPv6 extension headers, UDP parts
// shorter than 8 bytes.
[[nodiscard]] DecodeResult decodeEthUDP(std::span<const uint8_t> frame);

using TCPDecodeResult = tl::expected<TCPPacket, base::Error>;

// Decodes one frame carrying a TCP segment, with the same link and IP rules
// as decodeEthUDP. The payload starts after the TCP header (options included)
// and ends at the IP datagram's end when the frame holds it all (cutting off
// Ethernet padding), else where the capture stopped. Refuses (Refusal::kNotTCPFrame)
// short frames, other EtherTypes, bad IPv4 header lengths, non-TCP protocols,
// IPv4 fragments past the first, IPv6 extension headers, and TCP headers
// whose data offset is below 5 words or beyond the frame.
[[nodiscard]] TCPDecodeResult decodeEthTCP(std::span<const uint8_t> frame);

// The observation for a decoded packet: the one copy of its payload.
Observation makeObservation(const UDPPacket& pkt);
Observation makeObservation(const TCPPacket& pkt);

// The same into an observation used before: every field is set, and the
// payload is copied into the storage it already has, so that a reader
// that keeps one observation allocates only when a payload outgrows it.
// The time is left for the caller to set.
void fillObservation(Observation& o, const UDPPacket& pkt);
void fillObservation(Observation& o, const TCPPacket& pkt);

// decodeEthUDP (or decodeEthTCP) and fillObservation in one, with the
// addresses written straight into `o`: false, and `o` left partly written,
// for a frame the decoder refuses (no error is built for it).
[[nodiscard]] bool observeEthUDP(std::span<const uint8_t> frame, Observation& o);
[[nodiscard]] bool observeEthTCP(std::span<const uint8_t> frame, Observation& o);

}  // namespace capture
