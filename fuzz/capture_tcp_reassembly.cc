// Fuzzes the DNS-over-TCP reassembler with arbitrary segment sequences on a
// few streams (two connections, both directions), with small bounds so that
// every refusal and give-up path is reached. Checks that every message is
// whole, that the bounds hold after every segment, and that the byte
// accounting returns to zero once every stream has idled out.
//
// Input: a sequence of records
//   op(1)   bits 0-1 stream, 2 FIN, 3 SYN, 4 RST, 5 expire idle streams first,
//           6-7 time step (0, 1 ms, 1 s, 1 min)
//   seq(2)  big-endian offset from the stream's base sequence number
//   len(1)  payload length; the payload follows (cut short at the end)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "capture/tcp_reassembler.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "capture_tcp_reassembly fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  capture::TCPReassemblerOptions opts;
  opts.MaxStreams = 3;
  opts.MaxOutOfOrder = 4;
  opts.MaxBufferedBytes = 4096;
  opts.MaxGap = 2000;
  opts.IdleTimeout = 30s;
  capture::TCPDNSReassembler r(opts);

  const net::IPAddr client = net::IPAddr::V4(10, 0, 0, 5);
  const net::IPAddr server = net::IPAddr::V4(10, 0, 0, 53);
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 5;
  const net::IPAddr client6 = net::IPAddr::FromV6Bytes(v6);
  v6[15] = 53;
  const net::IPAddr server6 = net::IPAddr::FromV6Bytes(v6);
  // Two connections, one near the sequence-number wrap; each in both directions.
  const capture::TCPTuple tuples[4] = {{client, 40000, server, 53},
                                      {server, 53, client, 40000},
                                      {client6, 40001, server6, 53},
                                      {server6, 53, client6, 40001}};
  const uint32_t bases[4] = {1000, 7000000, 0xFFFFF000u, 0x7FFFFF00u};
  constexpr std::chrono::nanoseconds kSteps[4] = {0s, 1ms, 1s, 60s};

  capture::StreamTime now{1'000'000'000'000};
  uint64_t messages = 0;
  size_t p = 0;
  while (p + 4 <= size) {
    const uint8_t op = data[p];
    const uint32_t off = (uint32_t{data[p + 1]} << 8) | data[p + 2];
    const size_t want = data[p + 3];
    p += 4;
    const size_t len = want < size - p ? want : size - p;
    const unsigned stream = op & 3u;
    now += kSteps[op >> 6];
    if ((op & 0x20) != 0) (void)r.Expire(now);

    capture::TCPSegment seg;
    seg.Tuple = tuples[stream];
    seg.Seq = bases[stream] + off;
    seg.Flags = static_cast<uint8_t>((op >> 2) & 7u);  // FIN, SYN, RST
    seg.Payload = std::span<const uint8_t>(data + p, len);
    p += len;
    for (const capture::TCPMessage& m : r.Add(seg, now)) {
      check(!m.Payload.empty(), "empty message handed out");
      check(m.Payload.size() <= 65535, "message longer than a length prefix allows");
      check(m.Tuple.SrcPort == seg.Tuple.SrcPort && m.Tuple.Src == seg.Tuple.Src,
            "message of another stream");
      messages++;
    }
    const capture::TCPReassemblerStats s = r.Stats();
    check(s.Streams <= opts.MaxStreams, "stream bound");
    check(s.BufferedBytes <= opts.MaxBufferedBytes, "buffer bound");
    check(s.Messages == messages, "message count");
  }
  (void)r.Expire(now + opts.IdleTimeout + 1ns);
  const capture::TCPReassemblerStats s = r.Stats();
  check(s.Streams == 0, "streams left after idling out");
  check(s.BufferedBytes == 0, "bytes left after every stream ended");
  check(s.StreamsOpened == s.StreamsClosed + s.StreamsExpired, "streams opened and ended");
  return 0;
}
