#include "capture/bpf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace capture {
namespace {

struct Raw {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
};

// The host-scope program, instruction by instruction, as the kernel gets it.
constexpr Raw kHostProgram[] = {
    {0x20, 0, 0, 0xfffff004},  // ld packet type
    {0x15, 19, 0, 3},          // PACKET_OTHERHOST -> drop
    {0x28, 0, 0, 12},          // ldh ethertype
    {0x15, 1, 0, 0x0800},      // IPv4
    {0x15, 9, 16, 0x86dd},     // IPv6, else drop
    {0x30, 0, 0, 23},          // ldb IPv4 protocol
    {0x15, 0, 14, 17},         // UDP, else drop
    {0x28, 0, 0, 20},          // ldh flags + fragment offset
    {0x45, 12, 0, 0x1fff},     // later fragment -> drop
    {0xb1, 0, 0, 14},          // ldxb 4*([14]&0xf)
    {0x48, 0, 0, 14},          // ldh [x+14] source port
    {0x15, 8, 0, 53},          // -> accept
    {0x48, 0, 0, 16},          // ldh [x+16] destination port
    {0x15, 6, 7, 53},          // -> accept, else drop
    {0x30, 0, 0, 20},          // ldb IPv6 next header
    {0x15, 0, 5, 17},          // UDP, else drop
    {0x28, 0, 0, 54},          // ldh source port
    {0x15, 2, 0, 53},          // -> accept
    {0x28, 0, 0, 56},          // ldh destination port
    {0x15, 0, 1, 53},          // -> accept, else drop
    {0x06, 0, 0, 4096},        // accept, cut to 4096 bytes
    {0x06, 0, 0, 0},           // drop
};

void ExpectProgram(const std::vector<sock_filter>& got, const Raw* want, size_t n) {
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(::testing::Message() << "instruction " << i);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].jt, want[i].jt);
    EXPECT_EQ(got[i].jf, want[i].jf);
    EXPECT_EQ(got[i].k, want[i].k);
  }
}

TEST(DnsFilter, HostScopeProgram) {
  auto prog = dnsFilter("host");
  ASSERT_TRUE(prog.has_value()) << prog.error().text();
  ExpectProgram(*prog, kHostProgram, std::size(kHostProgram));
}

TEST(DnsFilter, AllScopeIsTheBodyAlone) {
  // Jumps are relative, so dropping the prefix changes no distance.
  auto prog = dnsFilter("all");
  ASSERT_TRUE(prog.has_value()) << prog.error().text();
  ExpectProgram(*prog, kHostProgram + 2, std::size(kHostProgram) - 2);
}

TEST(DnsFilter, EveryJumpLandsInsideTheProgram) {
  for (const char* scope : {"host", "all"}) {
    SCOPED_TRACE(scope);
    auto prog = dnsFilter(scope);
    ASSERT_TRUE(prog.has_value());
    for (size_t i = 0; i < prog->size(); i++) {
      const sock_filter& f = (*prog)[i];
      if (BPF_CLASS(f.code) != BPF_JMP) continue;
      EXPECT_LT(i + 1 + f.jt, prog->size()) << i;
      EXPECT_LT(i + 1 + f.jf, prog->size()) << i;
    }
  }
}

TEST(DnsFilter, HostPrefixDropLandsOnTheFinalDrop) {
  const auto prefix = scopeHostPrefix();
  const auto body = dnsPortBody();
  ASSERT_EQ(prefix.size(), 2u);
  ASSERT_EQ(body.size(), 20u);
  // From instruction 1, skipping jt lands on the last one of prefix + body.
  EXPECT_EQ(1 + 1 + prefix[1].skipTrue, prefix.size() + body.size() - 1);
  EXPECT_EQ(body.back().op, Instruction::Op::kReturn);
  EXPECT_EQ(body.back().k, 0u);
}

TEST(DnsFilter, RefusesOtherScopes) {
  struct Case {
    std::string_view scope;
    std::string want;
  } kCases[] = {
      {"Host", "unknown capture scope \"Host\""},
      {"ALL", "unknown capture scope \"ALL\""},
      {"", "unknown capture scope \"\""},
      {"host ", "unknown capture scope \"host \""},
      {"a\tb", "unknown capture scope \"a\\tb\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scope);
    auto prog = dnsFilter(c.scope);
    ASSERT_FALSE(prog.has_value());
    EXPECT_EQ(prog.error().text(), c.want);
  }
}

TEST(Assemble, RefusesProgramsTheKernelWouldRefuse) {
  using Op = Instruction::Op;
  const Instruction ret{Op::kReturn, 0, 0, 0, 0};
  std::vector<Instruction> farJump(300, ret);
  farJump[0] = {Op::kJumpEqual, 1, 0, 256, 0};
  struct Case {
    const char* name;
    std::vector<Instruction> prog;
    std::string want;
  } kCases[] = {
      {"empty", {}, "bpf: program of 0 instructions"},
      {"too long", std::vector<Instruction>(BPF_MAXINSNS + 1, ret), "bpf: program of 4097 instructions"},
      {"no final return",
       {{Op::kLoadAbsolute, 12, 2, 0, 0}},
       "bpf: program does not end in a return"},
      {"load size 3",
       {{Op::kLoadAbsolute, 12, 3, 0, 0}, ret},
       "bpf: instruction 0: bpf: invalid load size 3"},
      {"true jump past the end",
       {{Op::kJumpEqual, 1, 0, 1, 0}, ret},
       "bpf: jump at instruction 0 leaves the program"},
      {"false jump past the end",
       {{Op::kJumpSet, 1, 0, 0, 2}, ret, ret},
       "bpf: jump at instruction 0 leaves the program"},
      {"distance above 255",
       farJump,
       "bpf: jump at instruction 0 leaves the program"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto raw = assemble(c.prog);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().text(), c.want);
  }
}

TEST(Assemble, LongJumpWithinRangeIsKept) {
  using Op = Instruction::Op;
  std::vector<Instruction> prog(257, Instruction{Op::kReturn, 0, 0, 0, 0});
  prog[0] = {Op::kJumpEqual, 7, 0, 255, 0};
  auto raw = assemble(prog);
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_EQ((*raw)[0].jt, 255);
}

TEST(Htons, NetworkOrder) {
  const bool little = std::endian::native == std::endian::little;
  EXPECT_EQ(hostIsLittleEndian(), little);
  EXPECT_EQ((htons)(3), little ? 0x0300 : 0x0003);
  EXPECT_EQ((htons)(0x86dd), little ? 0xdd86 : 0x86dd);
  // Whatever the host, the bytes in memory are big-endian.
  const uint16_t v = (htons)(0x1234);
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
}

TEST(FilterProg, PointsAtTheProgramInPlace) {
  std::vector<sock_filter> empty;
  EXPECT_EQ(unsafeFilterPtr(empty), nullptr);
  auto prog = dnsFilter("host");
  ASSERT_TRUE(prog.has_value());
  const sock_fprog fp = filterProg(*prog);
  EXPECT_EQ(fp.len, 22);
  EXPECT_EQ(fp.filter, prog->data());
  if constexpr (sizeof(void*) == 8) {
    EXPECT_EQ(sizeof fp, 16u);
  }
}

}  // namespace
}  // namespace capture
