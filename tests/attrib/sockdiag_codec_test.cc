// The sock_diag request encoder and the bounds-checked reply decoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "attrib/diag_builder.h"
#include "attrib/sockdiag.h"

namespace attrib {
namespace {

using testing::Cat;
using testing::DiagMsg;
using testing::DiagPayload;
using testing::ErrMsg;
using testing::NlMsg;

// What a decoded datagram came to: an outcome, or one of the two errors.
enum class Kind : uint8_t { kNone, kSockets, kDone, kNoSocket, kError, kMalformed };

// Both ports and both leading address bytes differ, so a local/remote mix-up in the encoder
// changes a checked value.
Tuple V4Tuple(uint8_t proto) {
  Tuple t;
  t.family = AF_INET;
  t.proto = proto;
  t.localPort = 40000;
  t.remotePort = 443;
  t.localAddr = {192, 0, 2, 1};
  t.remoteAddr = {198, 51, 100, 2};
  return t;
}

// Reads a port in network order: bytes 0x9c 0x40 give 0x9c << 8 | 0x40 = 40000. There is no bounds
// check, so assert the size of b first.
uint16_t Be16At(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

TEST(EncodeRequest, ExactLookupLayout) {
  // TCP names the local end as the source; UDP, as the kernel reads it, the
  // peer as the source.
  struct Case {
    uint8_t proto;
    uint16_t wantSport, wantDport;
    uint8_t wantSrc0, wantDst0;
  } cases[] = {
      {IPPROTO_TCP, 40000, 443, 192, 198},
      {IPPROTO_UDP, 443, 40000, 198, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.proto));
    const auto b = encodeRequest(V4Tuple(c.proto), 9, false);
    ASSERT_EQ(b.size(), 16u + 56u);
    uint16_t type, flags;
    uint32_t seq;
    std::memcpy(&type, &b[4], 2);
    std::memcpy(&flags, &b[6], 2);
    std::memcpy(&seq, &b[8], 4);
    EXPECT_EQ(type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(flags, NLM_F_REQUEST);
    EXPECT_EQ(seq, 9u);
    EXPECT_EQ(b[16], AF_INET);
    EXPECT_EQ(b[17], c.proto);
    EXPECT_EQ(Be16At(b, 24), c.wantSport);
    EXPECT_EQ(Be16At(b, 26), c.wantDport);
    EXPECT_EQ(b[28], c.wantSrc0);
    EXPECT_EQ(b[44], c.wantDst0);
    EXPECT_EQ(b[32], 0);  // IPv4 fills only the first word
    uint32_t cookie0;
    std::memcpy(&cookie0, &b[64], 4);
    EXPECT_EQ(cookie0, INET_DIAG_NOCOOKIE);
  }
}

TEST(EncodeRequest, PortDumpCarriesFilter) {
  const auto b = encodeRequest(V4Tuple(IPPROTO_UDP), 3, true);
  ASSERT_EQ(b.size(), 16u + 56u + 4u + 8u);
  uint16_t flags, alen, atype, no, port;
  std::memcpy(&flags, &b[6], 2);
  EXPECT_EQ(flags, NLM_F_REQUEST | NLM_F_DUMP);
  std::memcpy(&alen, &b[72], 2);
  std::memcpy(&atype, &b[74], 2);
  EXPECT_EQ(alen, 12);
  EXPECT_EQ(atype, INET_DIAG_REQ_BYTECODE);
  EXPECT_EQ(b[76], INET_DIAG_BC_S_EQ);
  EXPECT_EQ(b[77], 8);
  std::memcpy(&no, &b[78], 2);
  EXPECT_EQ(no, 12);
  std::memcpy(&port, &b[82], 2);
  EXPECT_EQ(port, 40000);
}

struct Decoded {
  base::Result<Outcome> res;
  Kind kind = Kind::kNone;
  int err = 0;  // the kernel's errno for kError
  std::vector<SockInfo> socks;
  size_t count = 0;
};

Decoded Decode(const std::vector<uint8_t>& d, uint32_t seq, size_t room = 4) {
  Decoded out;
  out.socks.resize(room);
  out.res = decodeDatagram(d, seq, out.socks.data(), room, &out.count);
  out.socks.resize(std::min(out.count, room));
  if (out.res) {
    switch (*out.res) {
      case Outcome::kNone:
        out.kind = Kind::kNone;
        break;
      case Outcome::kSockets:
        out.kind = Kind::kSockets;
        break;
      case Outcome::kDone:
        out.kind = Kind::kDone;
        break;
      case Outcome::kNoSocket:
        out.kind = Kind::kNoSocket;
        break;
    }
  } else if (out.res.error().Is(Refusal::kMalformed)) {
    out.kind = Kind::kMalformed;
    EXPECT_EQ(out.res.error().text(), "sock_diag: malformed reply");
    EXPECT_EQ(out.res.error().code, 0);
  } else {
    out.kind = Kind::kError;
    out.err = out.res.error().code;
    EXPECT_EQ(out.res.error(), base::ErrnoError("sock_diag", out.err));
  }
  return out;
}

TEST(DecodeDatagram, Replies) {
  DiagMsg m;
  m.uid = 65534;
  m.cgroupId = 0x1122334455667788ull;
  const auto sock = NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(m));
  DiagMsg tw = m;
  tw.state = 6;
  tw.withCgroup = false;
  DiagMsg cut = m;
  cut.tail = {12, 0, INET_DIAG_CGROUP_ID, 0, 1, 2};  // claims 12 bytes, has 6
  DiagMsg shortCg = m;
  shortCg.withCgroup = false;
  shortCg.tail = {8, 0, INET_DIAG_CGROUP_ID, 0, 1, 2, 3, 4};  // a u64 in 4 bytes
  DiagMsg zeroLen = m;
  zeroLen.tail = {0, 0, 1, 0};

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    Kind want;
    int err;
    size_t count;
  } cases[] = {
      {"socket", sock, Kind::kSockets, 0, 1},
      {"time-wait has no owner", NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(tw)), Kind::kSockets, 0, 1},
      {"not found", ErrMsg(5, -ENOENT), Kind::kNoSocket, 0, 0},
      {"refused", ErrMsg(5, -EPERM), Kind::kError, EPERM, 0},
      {"refused, positive code", ErrMsg(5, EINVAL), Kind::kError, EINVAL, 0},
      {"ack ends", ErrMsg(5, 0), Kind::kDone, 0, 0},
      {"done after two", Cat({sock, sock, NlMsg(NLMSG_DONE, 5, {0, 0, 0, 0})}), Kind::kDone, 0, 2},
      {"late reply of another request skipped", Cat({ErrMsg(4, -ENOENT), sock}), Kind::kSockets, 0, 1},
      {"only other requests", Cat({ErrMsg(4, -ENOENT), NlMsg(SOCK_DIAG_BY_FAMILY, 6, DiagPayload(m))}),
       Kind::kNone, 0, 0},
      {"unknown type skipped", NlMsg(0x99, 5, {1, 2, 3, 4}), Kind::kNone, 0, 0},
      {"empty", {}, Kind::kNone, 0, 0},
      {"partial header ignored", {1, 2, 3}, Kind::kNone, 0, 0},
      {"length past the end", NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(m), 4000), Kind::kMalformed, 0, 0},
      {"length below the header", NlMsg(SOCK_DIAG_BY_FAMILY, 5, {}, 8), Kind::kMalformed, 0, 0},
      {"short socket message", NlMsg(SOCK_DIAG_BY_FAMILY, 5, std::vector<uint8_t>(71, 0)),
       Kind::kMalformed, 0, 0},
      {"attribute past the end", NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(cut)), Kind::kMalformed, 0, 0},
      {"cgroup id too short", NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(shortCg)), Kind::kMalformed, 0, 0},
      {"zero-length attribute", NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(zeroLen)), Kind::kMalformed, 0, 0},
      {"error without code", NlMsg(NLMSG_ERROR, 5, {1, 2}), Kind::kMalformed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.data, 5);
    EXPECT_EQ(d.kind, c.want);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(d.count, c.count);
  }

  const Decoded d = Decode(sock, 5);
  ASSERT_EQ(d.socks.size(), 1u);
  EXPECT_EQ(d.socks[0].family, AF_INET);
  EXPECT_EQ(d.socks[0].state, 1);
  EXPECT_EQ(d.socks[0].localPort, 40000);
  EXPECT_EQ(d.socks[0].uid, 65534u);
  EXPECT_EQ(d.socks[0].inode, 4242u);
  EXPECT_TRUE(d.socks[0].hasCgroup);
  EXPECT_EQ(d.socks[0].cgroupId, 0x1122334455667788ull);

  const Decoded t = Decode(NlMsg(SOCK_DIAG_BY_FAMILY, 5, DiagPayload(tw)), 5);
  ASSERT_EQ(t.socks.size(), 1u);
  EXPECT_FALSE(t.socks[0].hasCgroup);
}

TEST(DecodeDatagram, CountsBeyondRoom) {
  const auto sock = NlMsg(SOCK_DIAG_BY_FAMILY, 1, DiagPayload(DiagMsg{}));
  const Decoded d = Decode(Cat({sock, sock, sock}), 1, 2);
  EXPECT_EQ(d.kind, Kind::kSockets);
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.socks.size(), 2u);
}

}  // namespace
}  // namespace attrib
