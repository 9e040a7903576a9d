#include "enrich/dns_answers.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/cursor.h"
#include "dnsparse/wire.h"

namespace enrich {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

struct ChainName {
  dnsparse::NameText text;
  uint32_t ttl = 0;
};

bool SameName(const dnsparse::NameText& a, const dnsparse::NameText& b) {
  return a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

uint32_t ReadTTL(base::Cursor& c) {
  const uint32_t v = c.U32();
  return (v & 0x80000000u) != 0 ? 0 : v;
}

}  // namespace

bool WalkAnswers(std::span<const uint8_t> payload, Answers& out) {
  out.count_ = 0;
  out.chainLen_ = 0;
  out.questionLen_ = 0;
  if (payload.size() < kHeaderLen) return false;
  base::Cursor c(payload);
  out.ID = c.U16();
  out.Flags = c.U16();
  out.Response = (out.Flags & 0x8000) != 0;
  out.Rcode = static_cast<uint8_t>(out.Flags & 0x000F);
  const uint16_t qdcount = c.U16();
  const uint16_t ancount = c.U16();
  if (qdcount == 0) return false;

  dnsparse::NameReader names(payload);
  std::array<ChainName, kMaxChainNames> chain;
  size_t next = 0;
  if (names.Read(kHeaderLen, &chain[0].text, &next) != dnsparse::NameFault::kNone) return false;
  chain[0].ttl = std::numeric_limits<uint32_t>::max();
  size_t chainLen = 1;
  std::memcpy(out.question_.data(), chain[0].text.data, chain[0].text.len);
  out.questionLen_ = chain[0].text.len;
  c.Seek(next);
  out.QType = c.U16();
  out.QClass = c.U16();
  for (uint32_t i = 1; i < qdcount; i++) {
    if (names.Read(c.Offset(), nullptr, &next) != dnsparse::NameFault::kNone) return false;
    c.Seek(next);
    c.Skip(4);
  }
  if (!c.ok()) return false;
  const size_t answersAt = c.Offset();
  if (!out.Response || ancount == 0) {
    out.chainLen_ = 1;
    return true;
  }

  const size_t records = std::min<size_t>(ancount, dnsparse::kMaxRecordsWalked);
  // Answers nearly always list the chain in order, so one pass suffices; a
  // pass that added a chain name after skipping a record it might have
  // matched is repeated (at most once per chain name).
  for (size_t pass = 0; pass < kMaxChainNames; pass++) {
    out.count_ = 0;
    bool skippedCandidate = false;
    bool grewAfterSkip = false;
    c.Seek(answersAt);
    dnsparse::NameText owner;
    for (size_t i = 0; i < records; i++) {
      if (names.Read(c.Offset(), &owner, &next) != dnsparse::NameFault::kNone) break;
      c.Seek(next);
      const uint16_t type = c.U16();
      const uint16_t cls = c.U16();
      const uint32_t ttl = ReadTTL(c);
      const uint16_t rdlen = c.U16();
      const size_t dataAt = c.Offset();
      const uint8_t* data = c.Bytes(rdlen);
      if (!c.ok()) break;
      if (cls != out.QClass || (type != kTypeA && type != kTypeAAAA && type != kTypeCNAME)) {
        continue;
      }
      size_t ownerAt = chainLen;
      for (size_t k = 0; k < chainLen; k++) {
        if (SameName(chain[k].text, owner)) {
          ownerAt = k;
          break;
        }
      }
      if (ownerAt == chainLen) {
        skippedCandidate = true;
        continue;
      }
      const uint32_t pathTTL = std::min(ttl, chain[ownerAt].ttl);
      if (type == kTypeCNAME) {
        if (chainLen == kMaxChainNames) continue;
        ChainName& target = chain[chainLen];
        size_t after = 0;
        if (names.Read(dataAt, &target.text, &after) != dnsparse::NameFault::kNone) continue;
        bool known = false;
        for (size_t k = 0; k < chainLen && !known; k++) known = SameName(chain[k].text, target.text);
        if (known) continue;
        target.ttl = pathTTL;
        chainLen++;
        if (skippedCandidate) grewAfterSkip = true;
        continue;
      }
      if (out.count_ == kMaxAddressAnswers) continue;
      net::IPAddr addr;
      if (type == kTypeA && rdlen == 4) {
        addr = net::IPAddr::FromV4Bytes(data);
      } else if (type == kTypeAAAA && rdlen == 16) {
        addr = net::IPAddr::FromV6Bytes(data).Unmap();
      } else {
        continue;
      }
      out.addrs_[out.count_++] = AddressAnswer{addr, pathTTL};
    }
    if (!grewAfterSkip) break;
  }
  out.chainLen_ = chainLen;
  return true;
}

}  // namespace enrich
