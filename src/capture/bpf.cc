#include "capture/bpf.h"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "base/gofmt.h"
#include "capture/decode.h"

namespace capture {
namespace {

using Op = Instruction::Op;

constexpr uint32_t kPacketOtherHost = 3;  // PACKET_OTHERHOST
constexpr uint32_t kEtherTypeIPv4 = 0x0800;
constexpr uint32_t kEtherTypeIPv6 = 0x86dd;
constexpr uint32_t kDNSPort = 53;
constexpr uint32_t kFragOffsetMask = 0x1fff;

// Frame offsets, counted from the start of the Ethernet header.
constexpr uint32_t kOffEtherType = 12;
constexpr uint32_t kOffIPv4 = 14;
constexpr uint32_t kOffIPv4Flags = 20;
constexpr uint32_t kOffIPv4Proto = 23;
constexpr uint32_t kOffIPv6NextHeader = 20;
constexpr uint32_t kOffIPv6UDP = 54;  // 14 + the fixed 40-byte IPv6 header

Instruction LoadPacketType() { return {Op::kLoadPacketType, 0, 0, 0, 0}; }
Instruction LoadAbsolute(uint32_t off, uint32_t size) {
  return {Op::kLoadAbsolute, off, size, 0, 0};
}
Instruction LoadIndirect(uint32_t off, uint32_t size) {
  return {Op::kLoadIndirect, off, size, 0, 0};
}
Instruction LoadIPv4HdrLen(uint32_t off) { return {Op::kLoadIPv4HdrLen, off, 0, 0, 0}; }
Instruction JumpEqual(uint32_t k, uint32_t skipTrue, uint32_t skipFalse) {
  return {Op::kJumpEqual, k, 0, skipTrue, skipFalse};
}
Instruction JumpSet(uint32_t k, uint32_t skipTrue, uint32_t skipFalse) {
  return {Op::kJumpSet, k, 0, skipTrue, skipFalse};
}
Instruction Return(uint32_t k) { return {Op::kReturn, k, 0, 0, 0}; }

base::Result<uint16_t> sizeCode(uint32_t size) {
  switch (size) {
    case 1:
      return BPF_B;
    case 2:
      return BPF_H;
    case 4:
      return BPF_W;
  }
  return base::Fail(fmt::format("bpf: invalid load size {}", size));
}

// Endianness probe: the first byte of a stored 16-bit 1. Evaluated at
// compile time, so it is settled before any code (static initialisers of
// other files included) can ask.
constexpr bool kLittleEndian = std::bit_cast<std::array<uint8_t, 2>>(uint16_t{1})[0] == 1;

}  // namespace

std::vector<Instruction> scopeHostPrefix() {
  // The final drop is the last body instruction: skipping (body size - 1)
  // instructions after this jump lands on it.
  const auto skip = static_cast<uint32_t>(dnsPortBody().size() - 1);
  return {
      LoadPacketType(),
      JumpEqual(kPacketOtherHost, skip, 0),
  };
}

std::vector<Instruction> dnsPortBody(Transport t) {
  // TCP's ports sit where UDP's do, so one body serves both.
  const uint32_t proto = t == Transport::kTCP ? kProtoTCP : kProtoUDP;
  const uint32_t snap = t == Transport::kTCP ? kTCPSnapLen : kSnapLen;
  return {
      /* 0 */ LoadAbsolute(kOffEtherType, 2),
      /* 1 */ JumpEqual(kEtherTypeIPv4, 1, 0),
      /* 2 */ JumpEqual(kEtherTypeIPv6, 9, 16),
      // IPv4: the one transport only, and only the fragment that carries
      // its header.
      /* 3 */ LoadAbsolute(kOffIPv4Proto, 1),
      /* 4 */ JumpEqual(proto, 0, 14),
      /* 5 */ LoadAbsolute(kOffIPv4Flags, 2),
      /* 6 */ JumpSet(kFragOffsetMask, 12, 0),
      // The ports sit behind the IPv4 header, options included.
      /* 7 */ LoadIPv4HdrLen(kOffIPv4),
      /* 8 */ LoadIndirect(kOffIPv4, 2),
      /* 9 */ JumpEqual(kDNSPort, 8, 0),
      /* 10 */ LoadIndirect(kOffIPv4 + 2, 2),
      /* 11 */ JumpEqual(kDNSPort, 6, 7),
      // IPv6: the transport directly behind the fixed header; extension
      // headers drop.
      /* 12 */ LoadAbsolute(kOffIPv6NextHeader, 1),
      /* 13 */ JumpEqual(proto, 0, 5),
      /* 14 */ LoadAbsolute(kOffIPv6UDP, 2),
      /* 15 */ JumpEqual(kDNSPort, 2, 0),
      /* 16 */ LoadAbsolute(kOffIPv6UDP + 2, 2),
      /* 17 */ JumpEqual(kDNSPort, 0, 1),
      /* 18 */ Return(snap),
      /* 19 */ Return(0),
  };
}

base::Result<std::vector<sock_filter>> assemble(std::span<const Instruction> prog) {
  if (prog.empty() || prog.size() > BPF_MAXINSNS) {
    return base::Fail(fmt::format("bpf: program of {} instructions", prog.size()));
  }
  if (prog.back().op != Op::kReturn) {
    return base::Fail("bpf: program does not end in a return");
  }
  std::vector<sock_filter> out;
  out.reserve(prog.size());
  for (size_t i = 0; i < prog.size(); i++) {
    const Instruction& in = prog[i];
    sock_filter raw{};
    raw.k = in.k;
    switch (in.op) {
      case Op::kLoadPacketType:
        raw.code = BPF_LD | BPF_W | BPF_ABS;
        raw.k = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);
        break;
      case Op::kLoadAbsolute:
      case Op::kLoadIndirect: {
        auto sz = sizeCode(in.size);
        if (!sz) return base::Fail(base::Wrap(fmt::format("bpf: instruction {}", i), sz.error()));
        raw.code = static_cast<uint16_t>(BPF_LD | *sz | (in.op == Op::kLoadAbsolute ? BPF_ABS : BPF_IND));
        break;
      }
      case Op::kLoadIPv4HdrLen:
        raw.code = BPF_LDX | BPF_B | BPF_MSH;
        break;
      case Op::kJumpEqual:
      case Op::kJumpSet: {
        // Both targets must exist; the kernel refuses the program otherwise.
        const size_t last = prog.size() - 1;
        if (in.skipTrue > 255 || in.skipFalse > 255 || i + 1 + in.skipTrue > last ||
            i + 1 + in.skipFalse > last) {
          return base::Fail(fmt::format("bpf: jump at instruction {} leaves the program", i));
        }
        raw.code = static_cast<uint16_t>(BPF_JMP | (in.op == Op::kJumpEqual ? BPF_JEQ : BPF_JSET) | BPF_K);
        raw.jt = static_cast<uint8_t>(in.skipTrue);
        raw.jf = static_cast<uint8_t>(in.skipFalse);
        break;
      }
      case Op::kReturn:
        raw.code = BPF_RET | BPF_K;
        break;
      default:
        return base::Fail(fmt::format("bpf: unknown instruction at {}", i));
    }
    out.push_back(raw);
  }
  return out;
}

base::Result<std::vector<sock_filter>> dnsFilter(std::string_view scope, Transport t) {
  std::vector<Instruction> prog;
  if (scope == kScopeHost) {
    prog = scopeHostPrefix();
  } else if (scope != kScopeAll) {
    return base::Fail("unknown capture scope " + base::Quote(scope));
  }
  const std::vector<Instruction> body = dnsPortBody(t);
  prog.insert(prog.end(), body.begin(), body.end());
  return assemble(prog);
}

bool hostIsLittleEndian() { return kLittleEndian; }

uint16_t(htons)(uint16_t v) {
  // Written as two big-endian bytes, read back in the host's order.
  const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  if (kLittleEndian) return static_cast<uint16_t>(be[0] | (be[1] << 8));
  return static_cast<uint16_t>((be[0] << 8) | be[1]);
}

sock_filter* unsafeFilterPtr(std::vector<sock_filter>& prog) {
  return prog.empty() ? nullptr : prog.data();
}

sock_fprog filterProg(std::vector<sock_filter>& prog) {
  sock_fprog fp{};
  fp.len = static_cast<unsigned short>(prog.size());
  fp.filter = unsafeFilterPtr(prog);
  return fp;
}

}  // namespace capture
