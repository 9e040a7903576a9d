#include "capture/decode.h"

#include "base/cursor.h"

namespace capture {
namespace {

constexpr size_t kMacLen = 6;
constexpr size_t kEthHeaderLen = 14;
constexpr size_t kIPv4MinHeaderLen = 20;
constexpr size_t kIPv6HeaderLen = 40;
constexpr size_t kUDPHeaderLen = 8;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86dd;
constexpr size_t kTCPMinHeaderLen = 20;
constexpr uint16_t kIPv4FragmentOffsetMask = 0x1fff;

// Each header is taken from the frame whole (one bounds check) and its
// fields are then read in order from a cursor of the header's fixed size;
// with the size known, the per-field checks fold away at compile time.
base::Cursor header(base::Cursor& frame, size_t len) {
  const uint8_t* p = frame.Bytes(len);
  return p != nullptr ? base::Cursor(p, len) : base::Cursor();
}

// The IP header's part of a packet: where its addresses go (straight into
// the packet handed out, since an address is not free to copy), and the
// bytes the datagram says follow the header (0 when it does not say).
struct IPPart {
  net::IPAddr* SrcIP;
  net::IPAddr* DstIP;
  size_t payloadLen = 0;
};

// Reads the IPv4 header at the cursor and leaves the cursor after it,
// options included. False for anything but the first (or only) fragment of
// a datagram of `proto` with a sane header length.
bool readIPv4(base::Cursor& frame, uint8_t proto, IPPart* pkt) {
  base::Cursor h = header(frame, kIPv4MinHeaderLen);
  if (!frame.ok()) return false;
  const uint8_t versionIhl = h.U8();
  h.Skip(1);  // type of service
  const uint16_t totalLen = h.U16();
  h.Skip(2);  // identification
  const uint16_t flagsFragment = h.U16();
  h.Skip(1);  // time to live
  const uint8_t protocol = h.U8();
  h.Skip(2);  // header checksum
  const uint8_t* src = h.Bytes(4);
  const uint8_t* dst = h.Bytes(4);
  const size_t headerLen = static_cast<size_t>(versionIhl & 0x0f) * 4;
  if (headerLen < kIPv4MinHeaderLen) return false;
  if (protocol != proto) return false;
  // A later fragment carries no transport header; the first (offset 0)
  // does, whatever the More Fragments flag says.
  if ((flagsFragment & kIPv4FragmentOffsetMask) != 0) return false;
  pkt->SrcIP->AssignV4Bytes(src);
  pkt->DstIP->AssignV4Bytes(dst);
  pkt->payloadLen = totalLen > headerLen ? totalLen - headerLen : 0;
  frame.Skip(headerLen - kIPv4MinHeaderLen);  // options
  return frame.ok();
}

// Reads the fixed IPv6 header at the cursor. Extension headers are not
// followed: the transport header must come first.
bool readIPv6(base::Cursor& frame, uint8_t proto, IPPart* pkt) {
  base::Cursor h = header(frame, kIPv6HeaderLen);
  if (!frame.ok()) return false;
  h.Skip(4);  // version, traffic class, flow label
  const uint16_t payloadLen = h.U16();
  const uint8_t nextHeader = h.U8();
  h.Skip(1);  // hop limit
  const uint8_t* src = h.Bytes(16);
  const uint8_t* dst = h.Bytes(16);
  if (nextHeader != proto) return false;
  // Every address entering the agent is unmapped: ::ffff:a.b.c.d is a.b.c.d.
  pkt->SrcIP->AssignV6BytesUnmapped(src);
  pkt->DstIP->AssignV6BytesUnmapped(dst);
  pkt->payloadLen = payloadLen;
  return true;
}

// The Ethernet header and the IP header of `proto`; the cursor is left at
// the transport header.
bool readEthIP(base::Cursor& c, uint8_t proto, IPPart* ip) {
  base::Cursor eth = header(c, kEthHeaderLen);
  if (!c.ok()) return false;
  eth.Skip(kMacLen);  // destination
  eth.Skip(kMacLen);  // source
  switch (eth.U16()) {  // EtherType
    case kEtherTypeIPv4:
      return readIPv4(c, proto, ip);
    case kEtherTypeIPv6:
      return readIPv6(c, proto, ip);
    default:
      return false;
  }
}

// The refusals, built only on the way out of a refused frame.
[[gnu::cold]] tl::unexpected<base::Error> refuseUDP() {
  return tl::unexpected(base::Refusal(std::string(kNotUDPFrameText), Refusal::kNotUDPFrame));
}

[[gnu::cold]] tl::unexpected<base::Error> refuseTCP() {
  return tl::unexpected(base::Refusal(std::string(kNotTCPFrameText), Refusal::kNotTCPFrame));
}

}  // namespace

namespace {

// Where a frame's fields go: a packet handed out, or an observation filled
// in place (the addresses written where they are kept, never copied).
struct Fields {
  net::IPAddr* SrcIP;
  net::IPAddr* DstIP;
  uint16_t* SrcPort;
  uint16_t* DstPort;
  std::span<const uint8_t>* Payload;
  uint32_t* Seq = nullptr;   // TCP only
  uint8_t* Flags = nullptr;  // TCP only
};

bool readUDP(std::span<const uint8_t> frame, const Fields& f) {
  base::Cursor c(frame);
  IPPart ip{f.SrcIP, f.DstIP, 0};
  if (!readEthIP(c, kProtoUDP, &ip)) return false;

  base::Cursor udp = header(c, kUDPHeaderLen);
  if (!c.ok()) return false;
  *f.SrcPort = udp.U16();
  *f.DstPort = udp.U16();
  const size_t udpLen = udp.U16();  // header included
  udp.Skip(2);                      // checksum
  // The payload ends at the UDP length when the frame holds it all (cutting
  // off Ethernet padding), else where the capture stopped.
  const size_t captured = c.Remaining();
  const size_t payloadLen = (udpLen >= kUDPHeaderLen && udpLen - kUDPHeaderLen <= captured)
                                ? udpLen - kUDPHeaderLen
                                : captured;
  *f.Payload = c.Rest().first(payloadLen);
  return true;
}

bool readTCP(std::span<const uint8_t> frame, const Fields& f) {
  base::Cursor c(frame);
  IPPart ip{f.SrcIP, f.DstIP, 0};
  if (!readEthIP(c, kProtoTCP, &ip)) return false;
  base::Cursor tcp = header(c, kTCPMinHeaderLen);
  if (!c.ok()) return false;
  *f.SrcPort = tcp.U16();
  *f.DstPort = tcp.U16();
  *f.Seq = tcp.U32();
  tcp.Skip(4);  // acknowledgment number
  const size_t headerLen = static_cast<size_t>(tcp.U8() >> 4) * 4;
  *f.Flags = tcp.U8();
  if (headerLen < kTCPMinHeaderLen) return false;
  c.Skip(headerLen - kTCPMinHeaderLen);  // options
  if (!c.ok()) return false;
  // The segment ends where the IP datagram says when the frame holds it all
  // (cutting off Ethernet padding, which a bare ACK always has), else where
  // the capture stopped.
  const size_t captured = c.Remaining();
  const size_t payloadLen =
      (ip.payloadLen >= headerLen && ip.payloadLen - headerLen <= captured)
          ? ip.payloadLen - headerLen
          : captured;
  *f.Payload = c.Rest().first(payloadLen);
  return true;
}

}  // namespace

DecodeResult decodeEthUDP(std::span<const uint8_t> frame) {
  UDPPacket pkt;
  if (!readUDP(frame, {&pkt.SrcIP, &pkt.DstIP, &pkt.SrcPort, &pkt.DstPort, &pkt.Payload})) {
    return refuseUDP();
  }
  return pkt;
}

TCPDecodeResult decodeEthTCP(std::span<const uint8_t> frame) {
  TCPPacket pkt;
  if (!readTCP(frame, {&pkt.SrcIP, &pkt.DstIP, &pkt.SrcPort, &pkt.DstPort, &pkt.Payload,
                       &pkt.Seq, &pkt.Flags})) {
    return refuseTCP();
  }
  return pkt;
}

bool observeEthUDP(std::span<const uint8_t> frame, Observation& o) {
  std::span<const uint8_t> payload;
  if (!readUDP(frame, {&o.SrcIP, &o.DstIP, &o.SrcPort, &o.DstPort, &payload})) return false;
  o.Payload.assign(payload.begin(), payload.end());
  o.Proto = kProtoUDP;
  o.Seq = 0;
  o.TCPFlags = 0;
  return true;
}

bool observeEthTCP(std::span<const uint8_t> frame, Observation& o) {
  std::span<const uint8_t> payload;
  if (!readTCP(frame,
               {&o.SrcIP, &o.DstIP, &o.SrcPort, &o.DstPort, &payload, &o.Seq, &o.TCPFlags})) {
    return false;
  }
  o.Payload.assign(payload.begin(), payload.end());
  o.Proto = kProtoTCP;
  return true;
}

namespace {

// What a UDP datagram and a TCP segment share.
template <typename Packet>
void fillAddressesAndPayload(Observation& o, const Packet& pkt) {
  o.SrcIP = pkt.SrcIP;
  o.DstIP = pkt.DstIP;
  o.SrcPort = pkt.SrcPort;
  o.DstPort = pkt.DstPort;
  o.Payload.assign(pkt.Payload.begin(), pkt.Payload.end());
}

}  // namespace

void fillObservation(Observation& o, const UDPPacket& pkt) {
  fillAddressesAndPayload(o, pkt);
  o.Proto = kProtoUDP;
  o.Seq = 0;
  o.TCPFlags = 0;
}

void fillObservation(Observation& o, const TCPPacket& pkt) {
  fillAddressesAndPayload(o, pkt);
  o.Proto = kProtoTCP;
  o.Seq = pkt.Seq;
  o.TCPFlags = pkt.Flags;
}

Observation makeObservation(const UDPPacket& pkt) {
  Observation o;
  fillObservation(o, pkt);
  return o;
}

Observation makeObservation(const TCPPacket& pkt) {
  Observation o;
  fillObservation(o, pkt);
  return o;
}

}  // namespace capture
