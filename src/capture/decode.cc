#include "capture/decode.h"

#include <cstring>

namespace capture {
namespace {

constexpr size_t kEthHeaderLen = 14;
constexpr size_t kIPv4MinHeaderLen = 20;
constexpr size_t kIPv6HeaderLen = 40;
constexpr size_t kUDPHeaderLen = 8;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86dd;
constexpr uint8_t kProtoUDP = 17;

// Big-endian 16-bit load; the caller has checked that off + 2 <= size.
uint16_t be16(std::span<const uint8_t> b, size_t off) {
  uint8_t v[2];
  std::memcpy(v, b.data() + off, 2);
  return static_cast<uint16_t>((v[0] << 8) | v[1]);
}

net::IPAddr v6Addr(const uint8_t* b16) {
  // Every address entering the agent is unmapped: ::ffff:a.b.c.d is a.b.c.d.
  return net::IPAddr::FromV6Bytes(b16).Unmap();
}

}  // namespace

DecodeResult decodeEthUDP(std::span<const uint8_t> frame) {
  const tl::unexpected<NotUDPFrame> refuse{NotUDPFrame{}};
  if (frame.size() < kEthHeaderLen) return refuse;

  UDPPacket pkt;
  size_t udpOff;
  switch (be16(frame, 12)) {
    case kEtherTypeIPv4: {
      if (frame.size() < kEthHeaderLen + kIPv4MinHeaderLen) return refuse;
      const size_t ihl = static_cast<size_t>(frame[kEthHeaderLen] & 0x0f) * 4;
      if (ihl < kIPv4MinHeaderLen || ihl > frame.size() - kEthHeaderLen) return refuse;
      if (frame[23] != kProtoUDP) return refuse;
      // A later fragment carries no UDP header; the first (offset 0) does,
      // whatever the More Fragments flag says.
      if ((be16(frame, 20) & 0x1fff) != 0) return refuse;
      pkt.SrcIP = net::IPAddr::FromV4Bytes(frame.data() + 26);
      pkt.DstIP = net::IPAddr::FromV4Bytes(frame.data() + 30);
      udpOff = kEthHeaderLen + ihl;
      break;
    }
    case kEtherTypeIPv6:
      if (frame.size() < kEthHeaderLen + kIPv6HeaderLen) return refuse;
      // Extension headers are not followed: UDP must come first.
      if (frame[20] != kProtoUDP) return refuse;
      pkt.SrcIP = v6Addr(frame.data() + 22);
      pkt.DstIP = v6Addr(frame.data() + 38);
      udpOff = kEthHeaderLen + kIPv6HeaderLen;
      break;
    default:
      return refuse;
  }

  const std::span<const uint8_t> udp = frame.subspan(udpOff);
  if (udp.size() < kUDPHeaderLen) return refuse;
  pkt.SrcPort = be16(udp, 0);
  pkt.DstPort = be16(udp, 2);
  const size_t udpLen = be16(udp, 4);
  const size_t end = (udpLen >= kUDPHeaderLen && udpLen <= udp.size()) ? udpLen : udp.size();
  pkt.Payload = udp.subspan(kUDPHeaderLen, end - kUDPHeaderLen);
  return pkt;
}

Observation makeObservation(const UDPPacket& pkt) {
  return Observation{pkt.SrcIP, pkt.DstIP, pkt.SrcPort, pkt.DstPort,
                     std::vector<uint8_t>(pkt.Payload.begin(), pkt.Payload.end())};
}

}  // namespace capture
