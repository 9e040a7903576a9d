/*
 * Runs the filter programs built by dnsFilter over hand-made frames in a small interpreter, so the
 * verdicts can be checked without opening a socket. Tables of frames pair each one with the
 * expected verdict under the "host" and "all" scopes, and RunFilter must return the whole frame's
 * length or 0. The later tests look at the programs themselves: where jumps land, what assemble
 * refuses, and how the result is laid out for the kernel.
 */
#include "capture/bpf.h"

#include <gtest/gtest.h>

#include <linux/if_packet.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "capture/frames.h"

namespace capture {
namespace {

using namespace capture::testing;

// `a` is a copy, so appending to it leaves the caller's bytes as they were.
Bytes Cat(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

// `n` must not exceed b.size(), since the end iterator is not checked.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Runs a classic BPF program over one frame the way the kernel's socket
// filter does, for the instructions the DNS filter uses: the bytes the socket
// keeps (0 drops the frame). A load outside the frame drops it, as in the
// kernel. `pktType` is what the kernel gives for SKF_AD_PKTTYPE.
uint32_t RunFilter(const std::vector<sock_filter>& prog, const Bytes& frame, uint32_t pktType) {
  // The accumulator and the index register start at zero, as in the kernel.
  uint32_t a = 0, x = 0;
  auto load = [&](uint32_t off, uint32_t size, uint32_t* out) {
    // Compared in two steps because off + size can wrap in 32 bits: 0xfffffffe + 4 would give 2
    // and pass. The first test also keeps the subtraction from going below zero.
    if (off > frame.size() || size > frame.size() - off) return false;
    uint32_t v = 0;
    // Packet fields are big-endian, so bytes 08 00 load as 0x0800 on any host.
    for (uint32_t i = 0; i < size; i++) v = v << 8 | frame[off + i];
    *out = v;
    return true;
  };
  for (size_t pc = 0; pc < prog.size(); pc++) {
    const sock_filter& f = prog[pc];
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // SKF_AD_OFF is negative, so the cast makes a huge offset that stands for kernel metadata,
        // not frame bytes. Any other such offset falls through to load, fails its bounds check and
        // drops the frame.
        if (f.k != static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)) {
          if (!load(f.k, 4, &a)) return 0;
        } else {
          a = pktType;
        }
        break;
      case BPF_LD | BPF_H | BPF_ABS:
        if (!load(f.k, 2, &a)) return 0;
        break;
      case BPF_LD | BPF_B | BPF_ABS:
        if (!load(f.k, 1, &a)) return 0;
        break;
      case BPF_LD | BPF_H | BPF_IND:
        // x holds the IPv4 header length, so f.k can stay fixed while options move the ports.
        if (!load(x + f.k, 2, &a)) return 0;
        break;
      case BPF_LDX | BPF_B | BPF_MSH:
        if (!load(f.k, 1, &x)) return 0;
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, and 0x47, with 8 bytes of
        // options, gives 28.
        x = (x & 0xf) * 4;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // Distances count from the next instruction, and the loop's pc++ supplies that one step:
        // at 3 with a distance of 2, execution goes on at 6.
        pc += a == f.k ? f.jt : f.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & f.k) != 0 ? f.jt : f.jf;
        break;
      case BPF_RET | BPF_K:
        return std::min<uint32_t>(f.k, static_cast<uint32_t>(frame.size()));
      default:
        // ADD_FAILURE does not leave the function, so the return below is still needed. A filter
        // that starts using another opcode needs a case here first.
        ADD_FAILURE() << "instruction " << pc << " has an opcode this test cannot run: "
                      << f.code;
        return 0;
    }
  }
  ADD_FAILURE() << "program ran off its end";
  return 0;
}

TEST(DnsFilter, KeepsDnsOverUdpAndDropsTheRest) {
  constexpr uint32_t kHost = PACKET_HOST, kOtherHost = PACKET_OTHERHOST;
  constexpr uint32_t kOutgoing = PACKET_OUTGOING;
  Bytes big = V4UdpFrame(Udp{.payload = Bytes(5000, 'x')});
  Bytes v4Options = V4UdpFrame(Udp{.sport = 53, .dport = 33000}, V4{.options = Bytes(8, 1)});
  // The two verdicts differ only for frames addressed to another host. Fragment value 0x2000 is
  // offset 0 with more to come, so the ports are present; 0x2001 starts past them. The 36-byte cut
  // leaves 14 + 20 header bytes and the source port, so loading the destination port runs off the
  // frame.
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t pktType;
    bool keptByHost, keptByAll;
  } kCases[] = {
      {"v4 query", V4UdpFrame(Udp{}), kHost, true, true},
      {"v4 answer", V4UdpFrame(Udp{.sport = 53, .dport = 40000}), kHost, true, true},
      {"v4 sent by the host", V4UdpFrame(Udp{}), kOutgoing, true, true},
      {"v4 with options, answer", v4Options, kHost, true, true},
      {"v4 first fragment", V4UdpFrame(Udp{}, V4{.flagsFrag = 0x2000}), kHost, true, true},
      {"v4 later fragment", V4UdpFrame(Udp{}, V4{.flagsFrag = 0x2001}), kHost, false, false},
      {"v4 other port", V4UdpFrame(Udp{.sport = 40000, .dport = 5353}), kHost, false, false},
      {"v4 tcp", V4UdpFrame(Udp{}, V4{.proto = 6}), kHost, false, false},
      {"v4 for another host", V4UdpFrame(Udp{}), kOtherHost, false, true},
      {"v6 query", V6UdpFrame(Udp{}), kHost, true, true},
      {"v6 answer", V6UdpFrame(Udp{.sport = 53, .dport = 40000}), kHost, true, true},
      {"v6 other port", V6UdpFrame(Udp{.sport = 40000, .dport = 853}), kHost, false, false},
      {"v6 extension header first",
       Ethernet(kEthIPv6, IPv6(V6{.nextHeader = 0}, Cat(HopByHop(17), UdpBytes(Udp{})))),
       kHost, false, false},
      {"v6 for another host", V6UdpFrame(Udp{}), kOtherHost, false, true},
      {"vlan tagged", Ethernet(kEthVLAN, IPv4(V4{}, UdpBytes(Udp{}))), kHost, false, false},
      {"arp", Ethernet(kEthARP, Bytes(28, 0)), kHost, false, false},
      {"cut before the ports", Prefix(V4UdpFrame(Udp{}), 36), kHost, false, false},
  };
  for (const char* scope : {"host", "all"}) {
    auto prog = dnsFilter(scope);
    ASSERT_TRUE(prog.has_value()) << prog.error().text();
    const bool host = std::string_view(scope) == "host";
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(scope) + ": " + c.name);
      const bool kept = host ? c.keptByHost : c.keptByAll;
      // Expecting the full size works only while the frames in the table stay within the filter's
      // 4096-byte limit.
      EXPECT_EQ(RunFilter(*prog, c.frame, c.pktType), kept ? c.frame.size() : 0u);
    }
    // A kept frame is cut to what DNS over UDP can use.
    EXPECT_EQ(RunFilter(*prog, big, kHost), 4096u);
  }
}

// The second capture's filter: the same rules for TCP, UDP left to the first.
TEST(DnsFilter, TcpFilterKeepsDnsOverTcpOnly) {
  constexpr uint32_t kHost = PACKET_HOST, kOtherHost = PACKET_OTHERHOST;
  // The payload alone is 69940 bytes, past the 65535 limit whatever the headers add.
  Bytes big = V4TcpFrame(Tcp{.payload = Bytes(70000 - 60, 'x')});
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t pktType;
    bool keptByHost, keptByAll;
  } kCases[] = {
      {"v4 to the server", V4TcpFrame(Tcp{}), kHost, true, true},
      {"v4 from the server", V4TcpFrame(Tcp{.sport = 53, .dport = 40000}), kHost, true, true},
      {"v4 with options", V4TcpFrame(Tcp{.sport = 53}, V4{.options = Bytes(8, 1)}), kHost, true,
       true},
      {"v4 later fragment", V4TcpFrame(Tcp{}, V4{.flagsFrag = 0x0010}), kHost, false, false},
      {"v4 other port", V4TcpFrame(Tcp{.sport = 40000, .dport = 853}), kHost, false, false},
      {"v4 udp to 53", V4UdpFrame(Udp{}), kHost, false, false},
      {"v4 for another host", V4TcpFrame(Tcp{}), kOtherHost, false, true},
      {"v6 to the server", V6TcpFrame(Tcp{}), kHost, true, true},
      {"v6 from the server", V6TcpFrame(Tcp{.sport = 53, .dport = 40000}), kHost, true, true},
      {"v6 udp to 53", V6UdpFrame(Udp{}), kHost, false, false},
  };
  for (const char* scope : {"host", "all"}) {
    auto prog = dnsFilter(scope, Transport::kTCP);
    ASSERT_TRUE(prog.has_value()) << prog.error().text();
    const bool host = std::string_view(scope) == "host";
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(scope) + ": " + c.name);
      const bool kept = host ? c.keptByHost : c.keptByAll;
      EXPECT_EQ(RunFilter(*prog, c.frame, c.pktType), kept ? c.frame.size() : 0u);
    }
    // A segment merged by the receive offload is kept up to a whole message.
    EXPECT_EQ(RunFilter(*prog, big, kHost), 65535u);
  }
}

// RunFilter follows only the branches its frames take; this checks both targets of each
// conditional jump.
TEST(DnsFilter, EveryJumpLandsInsideTheProgram) {
  for (const char* scope : {"host", "all"}) {
    SCOPED_TRACE(scope);
    auto prog = dnsFilter(scope);
    ASSERT_TRUE(prog.has_value());
    for (size_t i = 0; i < prog->size(); i++) {
      const sock_filter& f = (*prog)[i];
      if (BPF_CLASS(f.code) != BPF_JMP) continue;
      // In a program of 22, a jump at 20 may skip 0, reaching 21, but not 1.
      EXPECT_LT(i + 1 + f.jt, prog->size()) << i;
      EXPECT_LT(i + 1 + f.jf, prog->size()) << i;
    }
  }
}

TEST(DnsFilter, HostPrefixDropLandsOnTheFinalDrop) {
  const auto prefix = scopeHostPrefix();
  const auto body = dnsPortBody();
  ASSERT_EQ(prefix.size(), 2u);
  // The prefix's jump distance depends on this length: 1 + 1 + 19 reaches index 21, the last of 2
  // + 20. Adding an instruction to the body means changing skipTrue as well.
  ASSERT_EQ(body.size(), 20u);
  // From instruction 1, skipping jt lands on the last one of prefix + body.
  EXPECT_EQ(1 + 1 + prefix[1].skipTrue, prefix.size() + body.size() - 1);
  EXPECT_EQ(body.back().op, Instruction::Op::kReturn);
  EXPECT_EQ(body.back().k, 0u);
}

// Scope names match exactly, including case and spaces, and the error quotes the name with control
// characters escaped.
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
  // The values after the opcode are k, the load size, skipTrue and skipFalse.
  const Instruction ret{Op::kReturn, 0, 0, 0, 0};
  std::vector<Instruction> farJump(300, ret);
  // The target, 0 + 1 + 256 = 257, exists among the 300 instructions, so only the 8-bit width of
  // the distance can refuse it.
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
  // With 257 instructions, a distance of 255 from the first lands on index 256, the last, so this
  // is the longest jump that fits both limits.
  std::vector<Instruction> prog(257, Instruction{Op::kReturn, 0, 0, 0, 0});
  prog[0] = {Op::kJumpEqual, 7, 0, 255, 0};
  auto raw = assemble(prog);
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_EQ((*raw)[0].jt, 255);
}

TEST(Htons, NetworkOrder) {
  const bool little = std::endian::native == std::endian::little;
  EXPECT_EQ(hostIsLittleEndian(), little);
  // The parentheses keep a function-like macro named htons from replacing the call.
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
  // The struct only borrows the vector's storage, so the vector must outlive it and must not be
  // resized meanwhile.
  const sock_fprog fp = filterProg(*prog);
  // Two prefix instructions plus the 20 of the body.
  EXPECT_EQ(fp.len, 22);
  EXPECT_EQ(fp.filter, prog->data());
  if constexpr (sizeof(void*) == 8) {
    // A 2-byte length, 6 bytes of padding and an 8-byte pointer.
    EXPECT_EQ(sizeof fp, 16u);
  }
}

}  // namespace
}  // namespace capture
