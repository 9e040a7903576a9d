// Frame decoders (UDP, and TCP for the second capture): any bytes at all
// must be refused with the one fixed error or decoded into a packet whose
// payload lies inside the frame and whose addresses match the frame's
// EtherType; decoding in place into a reused observation must give the same
// verdict and the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capture/decode.h"

namespace {

bool Same(const capture::Observation& a, const capture::Observation& b) {
  return a.SrcIP == b.SrcIP && a.DstIP == b.DstIP && a.SrcPort == b.SrcPort &&
         a.DstPort == b.DstPort && a.Payload == b.Payload && a.Proto == b.Proto &&
         a.Seq == b.Seq && a.TCPFlags == b.TCPFlags;
}

// One observation for every input, as a read task keeps one: whatever an
// earlier frame left in it must not show through.
capture::Observation& Reused() {
  static capture::Observation o;
  return o;
}

void CheckTCP(const uint8_t* data, size_t size) {
  const capture::TCPDecodeResult got = capture::decodeEthTCP(std::span<const uint8_t>(data, size));
  const bool observed = capture::observeEthTCP(std::span<const uint8_t>(data, size), Reused());
  if (observed != got.has_value()) std::abort();
  if (!got) {
    if (got.error().text() != capture::kNotTCPFrameText ||
        !got.error().Is(capture::Refusal::kNotTCPFrame)) {
      std::abort();
    }
    return;
  }
  const capture::TCPPacket& p = *got;
  if (size < 54 || p.Payload.data() < data || p.Payload.data() + p.Payload.size() > data + size) {
    std::abort();
  }
  if (!p.SrcIP.valid() || !p.DstIP.valid() || p.SrcIP.Is4In6() || p.DstIP.Is4In6()) std::abort();
  const capture::Observation obs = capture::makeObservation(p);
  if (obs.Payload.size() != p.Payload.size() || obs.Proto != capture::kProtoTCP) std::abort();
  if (!Same(obs, Reused())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckTCP(data, size);
  const std::span<const uint8_t> frame(data, size);
  const capture::DecodeResult got = capture::decodeEthUDP(frame);
  const bool observed = capture::observeEthUDP(frame, Reused());
  if (observed != got.has_value()) std::abort();
  if (!got) {
    if (got.error().text() != capture::kNotUDPFrameText ||
        !got.error().Is(capture::Refusal::kNotUDPFrame)) {
      std::abort();
    }
    return 0;
  }
  const capture::UDPPacket& p = *got;
  if (size < 42 || p.Payload.data() < data || p.Payload.size() > size ||
      p.Payload.data() + p.Payload.size() > data + size) {
    std::abort();
  }
  const bool v4 = data[12] == 0x08 && data[13] == 0x00;
  if (!p.SrcIP.valid() || !p.DstIP.valid() || (v4 && (!p.SrcIP.Is4() || !p.DstIP.Is4()))) {
    std::abort();
  }
  // An unmapped address never stays in its mapped form.
  if (p.SrcIP.Is4In6() || p.DstIP.Is4In6()) std::abort();
  const capture::Observation obs = capture::makeObservation(p);
  if (obs.Payload.size() != p.Payload.size()) std::abort();
  if (!Same(obs, Reused())) std::abort();
  (void)obs.SrcIP.String();
  (void)obs.DstIP.String();
  return 0;
}
