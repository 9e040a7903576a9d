#include "dnsparse/edns.h"

#include "base/cursor.h"
#include "dnsparse/wire.h"
#include "net/ip.h"

namespace dnsparse {
namespace {

constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kOptionClientSubnet = 8;
constexpr size_t kCountsAt = 6;  // ANCOUNT, NSCOUNT, ARCOUNT follow

// One option of an OPT record: the client subnet, checked as RFC 7871 asks
// (the address holds exactly the bytes the prefix needs, bits past it zero).
SubnetRead readSubnet(std::span<const uint8_t> data, ClientSubnet* out) {
  base::Cursor c(data);
  const uint16_t family = c.U16();
  const uint8_t source = c.U8();
  (void)c.U8();  // scope prefix: what a server answered for
  if (!c.ok()) return SubnetRead::kMalformed;
  const size_t width = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (width == 0 || source > width * 8) return SubnetRead::kMalformed;
  const size_t bytes = (source + 7u) / 8u;
  if (c.Remaining() != bytes) return SubnetRead::kMalformed;
  const uint8_t* addr = c.Bytes(bytes);
  if (!c.ok()) return SubnetRead::kMalformed;
  ClientSubnet s;
  s.family = family;
  s.sourcePrefix = source;
  for (size_t i = 0; i < bytes; i++) s.address[i] = addr[i];
  if (source % 8 != 0 && (s.address[bytes - 1] & (0xFFu >> (source % 8))) != 0) {
    return SubnetRead::kMalformed;
  }
  *out = s;
  return SubnetRead::kFound;
}

SubnetRead readOptions(std::span<const uint8_t> rdata, ClientSubnet* out) {
  base::Cursor c(rdata);
  SubnetRead found = SubnetRead::kNone;
  while (c.Remaining() > 0) {
    const uint16_t code = c.U16();
    const uint16_t len = c.U16();
    const uint8_t* data = c.Bytes(len);
    if (!c.ok()) return SubnetRead::kMalformed;
    if (code != kOptionClientSubnet) continue;
    if (found != SubnetRead::kNone) return SubnetRead::kMalformed;
    found = readSubnet(std::span<const uint8_t>(data, len), out);
    if (found == SubnetRead::kMalformed) return found;
  }
  return found;
}

}  // namespace

std::string ClientSubnet::Text() const {
  const net::IPAddr a = family == 1 ? net::IPAddr::FromV4Bytes(address.data())
                                    : net::IPAddr::FromV6Bytes(address.data());
  std::string out;
  a.AppendTo(out);
  out += '/';
  out += std::to_string(sourcePrefix);
  return out;
}

SubnetRead ReadClientSubnet(std::span<const uint8_t> payload, const Message& m,
                            ClientSubnet* out) {
  base::Cursor c(payload);
  c.Seek(kCountsAt);
  const uint32_t an = c.U16();
  const uint32_t ns = c.U16();
  const uint32_t ar = c.U16();
  if (!c.ok() || ar == 0) return SubnetRead::kNone;
  NameReader names(payload);
  c.Seek(m.AnswersAt);
  SubnetRead found = SubnetRead::kNone;
  bool seenOPT = false;
  const uint32_t records = an + ns + ar;
  for (uint32_t i = 0; i < records; i++) {
    size_t next = 0;
    if (names.Read(c.Offset(), nullptr, &next) != nullptr) return SubnetRead::kMalformed;
    const bool root = next == c.Offset() + 1;
    c.Seek(next);
    const uint16_t type = c.U16();
    c.Skip(6);  // class (the OPT record's payload size) and TTL
    const uint16_t rdlen = c.U16();
    const uint8_t* data = c.Bytes(rdlen);
    if (!c.ok()) return SubnetRead::kMalformed;
    if (i < an + ns || type != kTypeOPT) continue;
    // One OPT record, owned by the root, in the additional section.
    if (!root || seenOPT) return SubnetRead::kMalformed;
    seenOPT = true;
    found = readOptions(std::span<const uint8_t>(data, rdlen), out);
    if (found == SubnetRead::kMalformed) return found;
  }
  return found;
}

}  // namespace dnsparse
