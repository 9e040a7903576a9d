#include "enrich/dns_answers.h"

#include <algorithm>
#include <cstdint>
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

constexpr size_t kNoOffset = SIZE_MAX;

// True when the name whose encoding starts at `off` is labels only, with no
// compression pointer: one pointer to it then spells the same name, and is
// as valid, without being decoded again.
bool PointerFree(std::span<const uint8_t> msg, size_t off) {
  while (off < msg.size()) {
    const uint8_t len = msg[off];
    if (len == 0) return true;
    if ((len & 0xC0) != 0) return false;
    off += size_t{len} + 1;
  }
  return false;
}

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
  // Where each chain name's encoding starts when it is pointer-free, else
  // kNoOffset. Servers compress nearly every owner into one pointer to the
  // question or to the CNAME target before it, and such an owner is known
  // by that offset alone.
  std::array<size_t, kMaxChainNames> chainAt;
  constexpr size_t kQuestionAt = 12;
  chain[0] = m.Question;
  chainTTL[0] = std::numeric_limits<uint32_t>::max();
  chainAt[0] = PointerFree(payload, kQuestionAt) ? kQuestionAt : kNoOffset;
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
      const size_t at = c.Offset();
      size_t ownerAt = chainLen;
      if (at + 1 < payload.size() && (payload[at] & 0xC0) == 0xC0) {
        // Strictly backwards, as the reader requires of every pointer.
        const size_t target = (size_t{payload[at] & 0x3Fu} << 8) | payload[at + 1];
        if (target < at) {
          ownerAt = static_cast<size_t>(
              std::find(chainAt.begin(), chainAt.begin() + chainLen, target) - chainAt.begin());
        }
      }
      if (ownerAt != chainLen) {
        next = at + 2;
      } else if (names.Read(at, &owner, &next) != dnsparse::NameFault::kNone) {
        break;
      }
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
      if (ownerAt == chainLen) {
        ownerAt = static_cast<size_t>(
            std::find(chain.begin(), chain.begin() + chainLen, View(owner)) - chain.begin());
      }
      if (ownerAt == chainLen) {
        skippedCandidate = true;
        continue;
      }
      const uint32_t pathTTL = std::min(ttl, chainTTL[ownerAt]);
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
        // The reader stops after the first pointer, or after the final zero
        // of a name without one: only then is the encoding the text's length
        // plus two (one for the root name).
        chainAt[chainLen] = after - dataAt == target.len + (target.len == 0 ? 1 : 2) ? dataAt
                                                                                     : kNoOffset;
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
