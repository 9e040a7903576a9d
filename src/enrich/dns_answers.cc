#include "enrich/dns_answers.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/cursor.h"
#include "dnsparse/wire.h"

namespace enrich {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

std::string_view View(const dnsparse::NameText& t) { return {t.data, t.len}; }

uint32_t ReadTTL(base::Cursor& c) {
  const uint32_t v = c.U32();
  return (v & 0x80000000u) != 0 ? 0 : v;
}

}  // namespace

void WalkAnswers(std::span<const uint8_t> payload, const dnsparse::Message& m, Answers& out) {
  out.count_ = 0;
  out.chainLen_ = 1;
  if (!m.Response || m.AnswerCount == 0 || m.AnswersAt > payload.size()) return;

  // The chain's first name is the question as the parser spelled it, which
  // is how the reader below spells every owner and target (ASCII lowered).
  // The targets' texts live in `targets`, one per chain name after the first.
  std::array<dnsparse::NameText, kMaxChainNames - 1> targets;
  std::array<std::string_view, kMaxChainNames> chain;
  std::array<uint32_t, kMaxChainNames> chainTTL;
  chain[0] = m.Question;
  chainTTL[0] = std::numeric_limits<uint32_t>::max();
  size_t chainLen = 1;

  dnsparse::NameReader names(payload);
  base::Cursor c(payload);
  size_t next = 0;
  const size_t records = std::min<size_t>(m.AnswerCount, dnsparse::kMaxRecordsWalked);
  // Answers nearly always list the chain in order, so one pass suffices; a
  // pass that added a chain name after skipping a record it might have
  // matched is repeated (at most once per chain name).
  for (size_t pass = 0; pass < kMaxChainNames; pass++) {
    out.count_ = 0;
    bool skippedCandidate = false;
    bool grewAfterSkip = false;
    c.Seek(m.AnswersAt);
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
      if (cls != m.QClass || (type != kTypeA && type != kTypeAAAA && type != kTypeCNAME)) {
        continue;
      }
      const auto ownerIt = std::find(chain.begin(), chain.begin() + chainLen, View(owner));
      if (ownerIt == chain.begin() + chainLen) {
        skippedCandidate = true;
        continue;
      }
      const uint32_t pathTTL = std::min(ttl, chainTTL[ownerIt - chain.begin()]);
      if (type == kTypeCNAME) {
        if (chainLen == kMaxChainNames) continue;
        dnsparse::NameText& target = targets[chainLen - 1];
        size_t after = 0;
        if (names.Read(dataAt, &target, &after) != dnsparse::NameFault::kNone) continue;
        if (std::find(chain.begin(), chain.begin() + chainLen, View(target)) !=
            chain.begin() + chainLen) {
          continue;
        }
        chain[chainLen] = View(target);
        chainTTL[chainLen] = pathTTL;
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
}

}  // namespace enrich
