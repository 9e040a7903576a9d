// DNS over TCP: rebuilds the two-byte length-prefixed DNS messages of each
// TCP stream (one direction of one connection) from captured segments.
//
// Thread-safe: any number of capture threads may call Add at once (one mutex;
// messages are returned, no callback runs under it); Expire from any thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "capture/decode.h"
#include "net/ip.h"

namespace capture {

// Segments come already decoded (addresses, ports, sequence number, flags,
// payload). Bounded: at most MaxStreams streams, MaxOutOfOrder held segments
// per stream and MaxBufferedBytes buffered over all streams. A stream that
// would need more, or whose gap is wider than a message could be, is given
// up (its segments are ignored until it closes or idles out) and counted; a
// new stream when the table is full is refused and counted.
//
// A stream first seen without its SYN (the capture started mid-connection)
// is taken up at its first payload, on the assumption that the payload
// starts a message: DNS clients and servers write each message whole, so
// this is nearly always true, and when it is not the bytes fail to parse
// downstream or the stream is given up. A segment of a stream that closed
// recently (its key is among the last kRecentlyClosed closed ones) opens
// nothing: it is a late retransmission, whose message was handed out
// already.

// Times given to the reassembler: a duration since an epoch the caller
// chooses, always the same one (the agent gives the coarse monotonic clock).
using StreamTime = std::chrono::nanoseconds;

// The sending side first: Src:SrcPort -> Dst:DstPort.
struct TCPTuple {
  net::IPAddr Src;
  uint16_t SrcPort = 0;
  net::IPAddr Dst;
  uint16_t DstPort = 0;
};

inline constexpr uint8_t kTCPFin = 0x01;  // the TCP header's flag bits
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;

struct TCPSegment {
  TCPTuple Tuple;
  uint32_t Seq = 0;
  uint8_t Flags = 0;                  // kTCPFin | kTCPSyn | kTCPRst; others ignored
  std::span<const uint8_t> Payload;  // only read during Add
};

// One complete DNS message, without its length prefix.
struct TCPMessage {
  TCPTuple Tuple;
  std::vector<uint8_t> Payload;
};

struct TCPReassemblerOptions {
  size_t MaxStreams = 1024;
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(30);
  size_t MaxOutOfOrder = 8;  // segments held ahead of a gap, per stream
  size_t MaxBufferedBytes = 8u << 20;
  // Widest gap worth waiting for: one message and its prefix.
  uint32_t MaxGap = 65537;
};

struct TCPReassemblerStats {
  uint64_t Segments = 0;
  uint64_t Messages = 0;
  uint64_t StreamsOpened = 0;
  uint64_t StreamsRefused = 0;   // table full
  uint64_t StreamsGivenUp = 0;   // gap too wide, too many held segments, budget
  uint64_t StreamsClosed = 0;    // FIN reached or RST
  uint64_t StreamsExpired = 0;   // idle past the timeout
  uint64_t Truncated = 0;        // closed or expired with part of a message
  uint64_t Retransmitted = 0;    // segments carrying only bytes already seen
  uint64_t Ignored = 0;          // segments of given-up or recently closed streams
  uint64_t Streams = 0;          // in the table now
  uint64_t BufferedBytes = 0;    // buffered now
};

class TCPDNSReassembler {
 public:
  static constexpr size_t kRecentlyClosed = 256;

  explicit TCPDNSReassembler(TCPReassemblerOptions opts = {});
  TCPDNSReassembler(const TCPDNSReassembler&) = delete;
  TCPDNSReassembler& operator=(const TCPDNSReassembler&) = delete;

  // Takes one segment seen at `now` and returns the messages it completed, in
  // stream order (usually none or one). A RST ends both directions.
  std::vector<TCPMessage> Add(const TCPSegment& seg, StreamTime now);

  // Forgets streams idle for longer than the timeout; returns how many.
  size_t Expire(StreamTime now);

  TCPReassemblerStats Stats() const;

 private:
  // Both addresses as two words each, both ports in one, and the families:
  // written a word at a time, so that hashing the key just built reads
  // whole stores back instead of waiting for several smaller ones.
  struct StreamKey {
    std::array<uint64_t, 4> addrs{};
    uint32_t ports = 0;
    uint8_t families = 0;
    bool operator==(const StreamKey&) const = default;
  };

  // Seeded per table (base::TableSeed): the tuples are chosen by senders.
  struct StreamHash {
    uint64_t seed = 0;
    size_t operator()(const StreamKey& k) const noexcept;
  };
  friend struct TCPDNSReassemblerPeer;  // tests read the stream table's hash
  struct Held {
    uint32_t seq;
    std::vector<uint8_t> data;
  };
  struct Stream {
    bool dead = false;
    uint32_t next = 0;  // sequence number of the next in-order byte
    bool finSeen = false;
    uint32_t finSeq = 0;
    std::vector<uint8_t> buf;  // in-order bytes not yet part of a message
    std::vector<Held> held;    // out-of-order segments
    size_t bytes = 0;          // buf + held, counted in buffered_
    int64_t lastSeen = 0;
  };

  static StreamKey keyOf(const net::IPAddr& src, uint16_t srcPort, const net::IPAddr& dst,
                         uint16_t dstPort);
  static StreamKey keyOf(const TCPTuple& t) { return keyOf(t.Src, t.SrcPort, t.Dst, t.DstPort); }
  void append(Stream& s, std::span<const uint8_t> data, uint32_t seq);
  void pullHeld(Stream& s);
  void extract(Stream& s, const TCPTuple& tuple, std::vector<TCPMessage>& out);
  void giveUp(Stream& s);
  void setBytes(Stream& s);
  void erase(std::unordered_map<StreamKey, Stream, StreamHash>::iterator it, bool expired);

  bool closedRecently(const StreamKey& k) const;

  const TCPReassemblerOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<StreamKey, Stream, StreamHash> streams_;
  std::array<StreamKey, kRecentlyClosed> closed_{};  // a ring, oldest overwritten
  size_t closedNext_ = 0;
  size_t buffered_ = 0;
  TCPReassemblerStats stats_;
};

// The handler of a TCP/53 capture: each captured segment goes through `r`,
// and every DNS message it completes reaches `next` as a UDP capture hands
// over a datagram, as an observation of its stream's direction (TCP, the
// segment's receive time, the message without its length prefix). Streams
// are timed by the coarse monotonic clock: give r.Expire the same. `r` must
// outlive the handler.
std::function<void(const Observation&)> DNSMessagesOf(
    TCPDNSReassembler& r, std::function<void(const Observation&)> next);

}  // namespace capture
