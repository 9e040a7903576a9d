// The whole-table dump's request and the walk over its answer, from
// hand-built bytes.
#include "flows/dump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "flows/ct_builder.h"

namespace flows {
namespace {

using testing::BuildCt;
using testing::CtParams;
using testing::CtType;
using Bytes = std::vector<uint8_t>;

Bytes WithSeq(Bytes m, uint32_t seq) {
  std::memcpy(m.data() + 8, &seq, 4);
  return m;
}

// A dump record: the kernel sends NEW-typed messages flagged NLM_F_MULTI.
Bytes Entry(uint32_t seq, const char* src, uint64_t orig) {
  CtParams p;
  p.flags = NLM_F_MULTI;
  p.src = src;
  p.dst = "192.0.2.10";
  p.srcPort = 40000;
  p.dstPort = 443;
  p.origBytes = static_cast<int64_t>(orig);
  p.replyBytes = 7;
  return WithSeq(BuildCt(p), seq);
}

Bytes Control(uint16_t type, uint32_t seq, int32_t err = 0) {
  Bytes m(type == NLMSG_ERROR ? 36 : 20, 0);
  const uint32_t len = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  const uint16_t flags = NLM_F_MULTI;
  std::memcpy(m.data() + 6, &flags, 2);
  std::memcpy(m.data() + 8, &seq, 4);
  std::memcpy(m.data() + 16, &err, 4);
  return m;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DumpRequest, AsksForEveryFamilyWithDump) {
  uint8_t buf[64];
  ASSERT_EQ(BuildDumpRequest(buf, 19, 1), 0u);
  const size_t n = BuildDumpRequest(buf, sizeof buf, 0x01020304);
  ASSERT_EQ(n, 20u);
  nlmsghdr h;
  std::memcpy(&h, buf, sizeof h);
  EXPECT_EQ(h.nlmsg_len, 20u);
  EXPECT_EQ(h.nlmsg_type, CtType(IPCTNL_MSG_CT_GET));
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(h.nlmsg_seq, 0x01020304u);
  EXPECT_EQ(buf[16], AF_UNSPEC);
  EXPECT_EQ(buf[17], NFNETLINK_V0);
}

TEST(DecodeDumpDatagram, WalksRecordsUntilTheEnd) {
  Bytes badID = Entry(5, "192.0.2.3", 1);
  // The id attribute is the builder's last: make its length 5, past what
  // a 32-bit id holds, within the message.
  badID[badID.size() - 8] = 5;
  struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
    int code;  // errno of a failure
    bool done;
    uint64_t entries, errors;
    std::vector<uint64_t> origBytes;  // of the records handed over
  };
  const Case kCases[] = {
      {"records then the end", Cat({Entry(5, "192.0.2.1", 100), Entry(5, "2001:db8::1", 200),
                                     Control(NLMSG_DONE, 5)}),
       true, 0, true, 2, 0, {100, 200}},
      {"records, more to come", Cat({Entry(5, "192.0.2.1", 100)}), true, 0, false, 1, 0, {100}},
      {"a leftover of an earlier dump is skipped",
       Cat({Entry(4, "192.0.2.1", 1), Control(NLMSG_DONE, 4), Entry(5, "192.0.2.2", 2)}), true, 0,
       false, 1, 0, {2}},
      {"an undecodable record is counted and skipped",
       Cat({badID, Entry(5, "192.0.2.2", 2), Control(NLMSG_DONE, 5)}), true, 0, true, 1, 1, {2}},
      {"the kernel refuses the request", Control(NLMSG_ERROR, 5, -EPERM), false, EPERM, false, 0, 0,
       {}},
      {"the end says the dump broke off",
       Cat({Entry(5, "192.0.2.1", 100), Control(NLMSG_DONE, 5, -ENOMEM)}), false, ENOMEM, false, 1,
       0, {100}},
      {"a frame longer than the datagram", Bytes{200, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0},
       false, 0, false, 0, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DumpCounts counts;
    std::vector<uint64_t> got;
    base::Result<bool> r =
        DecodeDumpDatagram(c.datagram.data(), c.datagram.size(), 5, &counts,
                           [&](const CtFlow& f) {
                             EXPECT_TRUE(f.hasID);
                             EXPECT_EQ(f.id, 0x12345678u);
                             EXPECT_EQ(f.replyBytes, 7u);
                             got.push_back(f.origBytes);
                           });
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().msg);
    if (r) {
      EXPECT_EQ(*r, c.done);
    } else {
      EXPECT_EQ(r.error().code, c.code) << r.error().msg;
    }
    EXPECT_EQ(counts.entries, c.entries);
    EXPECT_EQ(counts.errors, c.errors);
    EXPECT_EQ(got, c.origBytes);
  }
}

}  // namespace
}  // namespace flows
