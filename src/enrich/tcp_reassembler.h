// DNS over TCP: rebuilds the two-byte length-prefixed DNS messages of each TCP
// stream (one direction of one connection) from captured segments, and hands
// back every complete message. Segments come already decoded (addresses,
// ports, sequence number, flags, payload).
//
// Bounded: at most MaxStreams streams, MaxOutOfOrder held segments per
// stream and MaxBufferedBytes buffered over all streams. A stream that would
// need more, or whose gap is wider than a message could be, is given up (its
// segments are ignored until it closes or idles out) and counted; a new
// stream when the table is full is refused and counted.
//
// Thread-safe: any number of capture threads may call Add at once (one mutex;
// messages are returned, no callback runs under it); Expire from any thread.
//
// A stream first seen without its SYN (the capture started mid-connection) is
// taken up at its first payload, on the assumption that the payload starts a
// message: DNS clients and servers write each message whole, so this is
// nearly always true, and when it is not the bytes fail to parse downstream
// or the stream is given up. A segment of a stream that closed recently (its
// key is among the last kRecentlyClosed closed ones) opens nothing: it is a
// late retransmission, whose message was handed out already.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "enrich/addr_key.h"
#include "net/ip.h"

namespace enrich {

// The sending side first: Src:SrcPort -> Dst:DstPort.
struct TcpTuple {
  net::IPAddr Src;
  uint16_t SrcPort = 0;
  net::IPAddr Dst;
  uint16_t DstPort = 0;
};

inline constexpr uint8_t kTcpFin = 0x01;  // the TCP header's flag bits
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;

struct TcpSegment {
  TcpTuple Tuple;
  uint32_t Seq = 0;
  uint8_t Flags = 0;                  // kTcpFin | kTcpSyn | kTcpRst; others ignored
  std::span<const uint8_t> Payload;  // only read during Add
};

// One complete DNS message, without its length prefix.
struct TcpMessage {
  TcpTuple Tuple;
  std::vector<uint8_t> Payload;
};

struct TcpReassemblerOptions {
  size_t MaxStreams = 1024;
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(30);
  size_t MaxOutOfOrder = 8;  // segments held ahead of a gap, per stream
  size_t MaxBufferedBytes = 8u << 20;
  // Widest gap worth waiting for: one message and its prefix.
  uint32_t MaxGap = 65537;
};

struct TcpReassemblerStats {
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

class TcpDnsReassembler {
 public:
  static constexpr size_t kRecentlyClosed = 256;

  explicit TcpDnsReassembler(TcpReassemblerOptions opts = {});
  TcpDnsReassembler(const TcpDnsReassembler&) = delete;
  TcpDnsReassembler& operator=(const TcpDnsReassembler&) = delete;

  // Takes one segment seen at `now` and returns the messages it completed, in
  // stream order (usually none or one). A RST ends both directions.
  std::vector<TcpMessage> Add(const TcpSegment& seg, Time now);

  // Forgets streams idle for longer than the timeout; returns how many.
  size_t Expire(Time now);

  TcpReassemblerStats Stats() const;

 private:
  struct StreamKey {
    AddrKey src;
    AddrKey dst;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    bool operator==(const StreamKey&) const = default;
  };
  struct StreamHash {
    size_t operator()(const StreamKey& k) const;
  };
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

  static StreamKey keyOf(const TcpTuple& t);
  void append(Stream& s, std::span<const uint8_t> data, uint32_t seq);
  void pullHeld(Stream& s);
  void extract(Stream& s, const TcpTuple& tuple, std::vector<TcpMessage>& out);
  void giveUp(Stream& s);
  void setBytes(Stream& s);
  void erase(std::unordered_map<StreamKey, Stream, StreamHash>::iterator it, bool expired);

  bool closedRecently(const StreamKey& k) const;

  const TcpReassemblerOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<StreamKey, Stream, StreamHash> streams_;
  std::array<StreamKey, kRecentlyClosed> closed_{};  // a ring, oldest overwritten
  size_t closedNext_ = 0;
  size_t buffered_ = 0;
  TcpReassemblerStats stats_;
};

}  // namespace enrich
