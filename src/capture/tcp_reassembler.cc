#include "capture/tcp_reassembler.h"

#include <algorithm>
#include <cstring>

#include "base/coarse_clock.h"
#include "base/hash.h"

namespace capture {
namespace {

// Distance from `base` to `seq` in sequence space (RFC 1982 style): negative
// when `seq` lies before `base`.
int64_t seqDiff(uint32_t seq, uint32_t base) {
  return static_cast<int32_t>(seq - base);
}

}  // namespace

TCPDNSReassembler::TCPDNSReassembler(TCPReassemblerOptions opts)
    : opts_(opts), streams_(0, StreamHash{base::TableSeed(this)}) {}

size_t TCPDNSReassembler::StreamHash::operator()(const StreamKey& k) const noexcept {
  // A chain of three seeded multiplications over the key's words.
  uint64_t h = base::MulFold(k.addrs[0] ^ seed ^ base::kFold0, k.addrs[1] ^ base::kFold1);
  h = base::MulFold(k.addrs[2] ^ h ^ base::kFold2, k.addrs[3] ^ base::kFold3);
  return static_cast<size_t>(base::MulFold(
      h ^ k.ports ^ (uint64_t{k.families} << 32) ^ base::kFold0, seed ^ base::kFold1));
}

namespace {

// An address as two words and its family (4 or 6; 0 for none). Captured
// addresses come plain (IPv4-mapped ones as IPv4) and without a zone.
uint8_t AddrWords(const net::IPAddr& a, uint64_t* lo, uint64_t* hi) {
  if (a.Is4()) {
    uint32_t v4;
    std::memcpy(&v4, a.bytes(), 4);
    *lo = v4;
    *hi = 0;
    return 4;
  }
  if (a.Is6()) {
    std::memcpy(lo, a.bytes(), 8);
    std::memcpy(hi, a.bytes() + 8, 8);
    return 6;
  }
  *lo = *hi = 0;
  return 0;
}

}  // namespace

TCPDNSReassembler::StreamKey TCPDNSReassembler::keyOf(const net::IPAddr& src, uint16_t srcPort,
                                                      const net::IPAddr& dst, uint16_t dstPort) {
  StreamKey k;
  const uint8_t fs = AddrWords(src, &k.addrs[0], &k.addrs[1]);
  const uint8_t fd = AddrWords(dst, &k.addrs[2], &k.addrs[3]);
  k.families = static_cast<uint8_t>((fs << 4) | fd);
  k.ports = (uint32_t{srcPort} << 16) | dstPort;
  return k;
}

void TCPDNSReassembler::setBytes(Stream& s) {
  size_t n = s.buf.size();
  for (const Held& h : s.held) n += h.data.size();
  buffered_ = buffered_ - s.bytes + n;
  s.bytes = n;
}

void TCPDNSReassembler::giveUp(Stream& s) {
  s.dead = true;
  s.buf = {};
  s.held = {};
  setBytes(s);
  stats_.StreamsGivenUp++;
}

// Appends the part of `data` (starting at sequence number `seq`) that lies at
// or after s.next; the part before it was seen already.
void TCPDNSReassembler::append(Stream& s, std::span<const uint8_t> data, uint32_t seq) {
  const int64_t off = seqDiff(seq, s.next);
  const size_t skip = static_cast<size_t>(-off);
  if (skip >= data.size()) return;
  s.buf.insert(s.buf.end(), data.begin() + static_cast<ptrdiff_t>(skip), data.end());
  s.next += static_cast<uint32_t>(data.size() - skip);
}

// Moves held segments that the in-order bytes have reached into the buffer;
// ones wholly behind s.next (overlaps already covered) are dropped.
void TCPDNSReassembler::pullHeld(Stream& s) {
  for (bool moved = true; moved && !s.held.empty();) {
    moved = false;
    for (size_t i = 0; i < s.held.size(); i++) {
      if (seqDiff(s.held[i].seq, s.next) > 0) continue;
      append(s, s.held[i].data, s.held[i].seq);
      s.held.erase(s.held.begin() + static_cast<ptrdiff_t>(i));
      moved = true;
      break;
    }
  }
}

void TCPDNSReassembler::extract(Stream& s, const TCPTuple& tuple, std::vector<TCPMessage>& out) {
  size_t head = 0;
  while (s.buf.size() - head >= 2) {
    const size_t len = (size_t{s.buf[head]} << 8) | s.buf[head + 1];
    if (s.buf.size() - head - 2 < len) break;
    // A zero length frames nothing; it is stepped over like any other message.
    if (len != 0) {
      TCPMessage& m = out.emplace_back();
      m.Tuple = tuple;
      m.Payload.assign(s.buf.begin() + static_cast<ptrdiff_t>(head + 2),
                       s.buf.begin() + static_cast<ptrdiff_t>(head + 2 + len));
      stats_.Messages++;
    }
    head += 2 + len;
  }
  if (head != 0) s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<ptrdiff_t>(head));
  // A stream that carried a large message should not keep its buffer.
  if (s.buf.empty() && s.buf.capacity() > 4096) s.buf = {};
}

void TCPDNSReassembler::erase(std::unordered_map<StreamKey, Stream, StreamHash>::iterator it,
                              bool expired) {
  Stream& s = it->second;
  if (!s.dead && (!s.buf.empty() || !s.held.empty())) stats_.Truncated++;
  if (expired) {
    stats_.StreamsExpired++;
  } else {
    stats_.StreamsClosed++;
    closed_[closedNext_] = it->first;
    closedNext_ = (closedNext_ + 1) % closed_.size();
  }
  buffered_ -= s.bytes;
  streams_.erase(it);
}

bool TCPDNSReassembler::closedRecently(const StreamKey& k) const {
  // Only segments that would open a stream without a SYN get here, which is
  // rare enough for a plain scan.
  for (const StreamKey& c : closed_) {
    if (c == k) return true;
  }
  return false;
}

std::vector<TCPMessage> TCPDNSReassembler::Add(const TCPSegment& seg, StreamTime now) {
  std::vector<TCPMessage> out;
  const StreamKey key = keyOf(seg.Tuple);
  const bool syn = (seg.Flags & kTCPSyn) != 0;
  const bool fin = (seg.Flags & kTCPFin) != 0;
  // A SYN takes one sequence number before the first data byte.
  const uint32_t dataSeq = syn ? seg.Seq + 1 : seg.Seq;
  const size_t len = seg.Payload.size();

  std::lock_guard lock(mu_);
  stats_.Segments++;
  auto it = streams_.find(key);
  if ((seg.Flags & kTCPRst) != 0) {
    if (it != streams_.end()) erase(it, false);
    const StreamKey back =
        keyOf(seg.Tuple.Dst, seg.Tuple.DstPort, seg.Tuple.Src, seg.Tuple.SrcPort);
    const auto rit = streams_.find(back);
    if (rit != streams_.end()) erase(rit, false);
    return out;
  }
  if (it == streams_.end()) {
    if (!syn && len == 0) return out;
    if (!syn && closedRecently(key)) {
      stats_.Ignored++;
      return out;
    }
    if (streams_.size() >= opts_.MaxStreams) {
      stats_.StreamsRefused++;
      return out;
    }
    it = streams_.emplace(key, Stream{}).first;
    it->second.next = dataSeq;
    stats_.StreamsOpened++;
  } else if (syn && (it->second.dead || it->second.next != dataSeq)) {
    // A new connection on the same four-tuple: start over. (A retransmitted
    // SYN of the current one lands on s.next exactly and changes nothing.)
    Stream& s = it->second;
    s.dead = false;
    s.finSeen = false;
    s.buf = {};
    s.held = {};
    s.next = dataSeq;
    setBytes(s);
  }
  Stream& s = it->second;
  s.lastSeen = now.count();

  if (s.dead) {
    stats_.Ignored++;
    if (fin) erase(it, false);
    return out;
  }
  if (fin) {
    s.finSeen = true;
    s.finSeq = dataSeq + static_cast<uint32_t>(len);
  }
  if (len != 0) {
    const int64_t off = seqDiff(dataSeq, s.next);
    if (off <= 0) {
      if (static_cast<size_t>(-off) >= len) stats_.Retransmitted++;
      append(s, seg.Payload, dataSeq);
      pullHeld(s);
    } else if (off > opts_.MaxGap || s.held.size() >= opts_.MaxOutOfOrder) {
      giveUp(s);
      if (fin) erase(it, false);
      return out;
    } else {
      s.held.push_back(Held{dataSeq, std::vector<uint8_t>(seg.Payload.begin(), seg.Payload.end())});
    }
    extract(s, seg.Tuple, out);
    setBytes(s);
    if (buffered_ > opts_.MaxBufferedBytes) {
      giveUp(s);
      if (fin) erase(it, false);
      return out;
    }
  }
  if (s.finSeen && s.next == s.finSeq) erase(it, false);
  return out;
}

size_t TCPDNSReassembler::Expire(StreamTime now) {
  const int64_t limit = now.count() - opts_.IdleTimeout.count();
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto cur = it++;
    if (cur->second.lastSeen < limit) {
      erase(cur, true);
      n++;
    }
  }
  return n;
}

TCPReassemblerStats TCPDNSReassembler::Stats() const {
  std::lock_guard lock(mu_);
  TCPReassemblerStats s = stats_;
  s.Streams = streams_.size();
  s.BufferedBytes = buffered_;
  return s;
}

std::function<void(const Observation&)> DNSMessagesOf(
    TCPDNSReassembler& r, std::function<void(const Observation&)> next) {
  return [&r, next = std::move(next)](const Observation& seg) {
    TCPSegment s;
    s.Tuple = TCPTuple{seg.SrcIP, seg.SrcPort, seg.DstIP, seg.DstPort};
    s.Seq = seg.Seq;
    s.Flags = seg.TCPFlags;
    s.Payload = std::span<const uint8_t>(seg.Payload.data(), seg.Payload.size());
    for (TCPMessage& m : r.Add(s, base::CoarseNow())) {
      Observation o{m.Tuple.Src, m.Tuple.Dst, m.Tuple.SrcPort, m.Tuple.DstPort,
                    std::move(m.Payload)};
      o.Proto = kProtoTCP;
      o.Time = seg.Time;
      next(o);
    }
  };
}

}  // namespace capture
