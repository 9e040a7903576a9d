#include "agg/aggregator.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "base/hash.h"

namespace agg {
namespace {

// Boost-style combine with a 64-bit multiplier: the parts' own hashes are
// cheap and some (ports, short texts) have few distinct values, so mix them.
inline size_t Combine(size_t h, size_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// One hash for the owned and the borrowed form, so that either finds the row.
size_t HashFlow(std::string_view dir, std::string_view proto, const net::IPAddr& src,
                const net::IPAddr& dst, uint16_t port, std::string_view unit,
                const std::optional<uint32_t>& uid, std::string_view encrypted) {
  size_t h = dst.Hash();
  h = Combine(h, src.Hash());
  h = Combine(h, port);
  h = Combine(h, std::hash<std::string_view>{}(proto));
  h = Combine(h, std::hash<std::string_view>{}(dir));
  if (uid) h = Combine(h, Combine(std::hash<std::string_view>{}(unit), *uid));
  if (!encrypted.empty()) h = Combine(h, std::hash<std::string_view>{}(encrypted));
  return h;
}

// Domains are whatever the network sends (a flood of made-up names under a
// zone this host serves is a common attack): they are hashed with a seed
// secret to this process, so that nobody can choose names that all land in
// one run of the row slots, where each lookup would walk them all.
size_t HashDNS(const net::IPAddr& src, uint64_t domainHash, uint16_t qtype,
               DNSTransport protocol) {
  size_t h = domainHash;
  h = Combine(h, src.Hash());
  h = Combine(h, qtype);
  if (protocol != DNSTransport::kUDP) h = Combine(h, static_cast<size_t>(protocol));
  return h;
}

// True when `kept` (answers in a DNSRow's AnswerBytes form) holds exactly
// these answers.
bool SameAnswers(std::span<const uint8_t> kept, std::span<const dnsparse::Answer> answers) {
  size_t at = 0;
  for (const dnsparse::Answer& a : answers) {
    const size_t n = a.DataLen;
    if (kept.size() - at < 1 + n || kept[at] != n ||
        std::memcmp(kept.data() + at + 1, a.Data.data(), n) != 0) {
      return false;
    }
    at += 1 + n;
  }
  return at == kept.size();
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t AnswersSize(std::span<const dnsparse::Answer> answers) {
  size_t n = 0;
  for (const dnsparse::Answer& a : answers) n += 1 + a.DataLen;
  return n;
}

uint8_t* PutAnswers(uint8_t* out, std::span<const dnsparse::Answer> answers) {
  for (const dnsparse::Answer& a : answers) {
    *out++ = a.DataLen;
    std::memcpy(out, a.Data.data(), a.DataLen);
    out += a.DataLen;
  }
  return out;
}

void KeepAnswers(std::string& kept, std::span<const dnsparse::Answer> answers) {
  // resize() within the capacity keeps the buffer, so a row whose answers
  // change within its room allocates nothing.
  kept.resize(AnswersSize(answers));
  PutAnswers(reinterpret_cast<uint8_t*>(kept.data()), answers);
}

// A message's answers are at most kMaxAnswers addresses: their bytes fit a
// slot's 16-bit lengths.
static_assert(dnsparse::kMaxAnswers * 17 <= 0xffff);

// The answers a slot holds: inline, or behind its heap buffer once one was
// needed (kept from then on, so that a row whose answers change within its
// room allocates nothing).
template <class Slot>
std::span<const uint8_t> SlotAnswers(const Slot& s) {
  return {s.answersCap != 0 ? s.answersHeap : s.answers, s.answersLen};
}

template <class Slot>
void KeepSlotAnswers(Slot& s, std::span<const dnsparse::Answer> answers) {
  const size_t n = AnswersSize(answers);
  if (s.answersCap == 0 && n > sizeof(s.answers)) {
    s.answersCap = static_cast<uint16_t>(std::max<size_t>(n, 64));
    s.answersHeap = new uint8_t[s.answersCap];
  } else if (s.answersCap != 0 && n > s.answersCap) {
    delete[] s.answersHeap;
    s.answersCap = static_cast<uint16_t>(n);
    s.answersHeap = new uint8_t[s.answersCap];
  }
  PutAnswers(s.answersCap != 0 ? s.answersHeap : s.answers, answers);
  s.answersLen = static_cast<uint16_t>(n);
}

// The heap part of a long name: the bytes past the slot's head.
template <class Slot>
char* DomainTail(const Slot& s, size_t head) {
  char* tail;
  std::memcpy(&tail, s.domain + head, sizeof tail);
  return tail;
}

// Frees what a slot holds on the heap (its answers, its name's tail).
template <class Slot>
void FreeSlotHeap(Slot& s, size_t inlineDomain, size_t head) {
  if (s.answersCap != 0) delete[] s.answersHeap;
  s.answersCap = 0;
  s.answersHeap = nullptr;
  if (s.domainLen > inlineDomain) delete[] DomainTail(s, head);
}

// The text of kept answers: each address as the message's AnswersText
// spells it, joined by ",".
std::string AnswersText(std::span<const uint8_t> kept) {
  std::string out;
  const uint8_t* p = kept.data();
  for (size_t at = 0; at < kept.size();) {
    const size_t n = p[at];
    if (at != 0) out += ',';
    dnsparse::AppendAddressText(std::span<const uint8_t>(p + at + 1, n), out);
    at += 1 + n;
  }
  return out;
}

// A slot's tag: the hash with its top bit set, so that no tag is 0 (an
// empty slot) and the bits that place it (below the top one) are the hash's.
constexpr uint64_t kTagBit = uint64_t{1} << 63;

// maxKeys plus a quarter, at least one more, without overflowing.
int64_t CeilingFor(int64_t maxKeys) {
  if (maxKeys < 1) return 1;
  const int64_t slack = std::max<int64_t>(1, maxKeys / 4);
  if (maxKeys > std::numeric_limits<int64_t>::max() - slack) {
    return std::numeric_limits<int64_t>::max();
  }
  return maxKeys + slack;
}

}  // namespace

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  return HashFlow(k.Direction, k.Protocol, k.SrcIP, k.DstIP, k.DstPort, k.Unit, k.Uid,
                  k.Encrypted);
}

size_t FlowKeyHash::operator()(const FlowKeyRef& k) const noexcept {
  return HashFlow(k.Direction, k.Protocol, k.SrcIP, k.DstIP, k.DstPort, k.Unit, k.Uid,
                  k.Encrypted);
}

bool FlowKeyEq::operator()(const FlowKeyRef& a, const FlowKey& b) const {
  return a.DstPort == b.DstPort && a.DstIP == b.DstIP && a.SrcIP == b.SrcIP &&
         a.Protocol == b.Protocol && a.Direction == b.Direction && a.Uid == b.Uid &&
         a.Unit == b.Unit && a.Encrypted == b.Encrypted;
}

size_t DNSKeyHash::operator()(const DNSRowKey& k) const {
  return HashDNS(k.SrcIP, base::NameHash::Of(k.Domain).value(), k.QType, k.Protocol);
}

size_t DNSKeyHash::operator()(const DNSKeyRef& k) const noexcept {
  return HashDNS(k.SrcIP, base::NameHash::Of(k.Domain).value(), k.QType, k.Protocol);
}

bool DNSKeyEq::operator()(const DNSKeyRef& a, const DNSRowKey& b) const {
  return a.QType == b.QType && a.Protocol == b.Protocol && a.SrcIP == b.SrcIP &&
         a.Domain == b.Domain;
}

std::string_view TransportName(DNSTransport t) { return t == DNSTransport::kTCP ? "TCP" : "UDP"; }

Aggregator::Aggregator(int64_t maxKeys, std::chrono::seconds window, size_t maxIndexSlots)
    : maxKeys_(maxKeys), ceiling_(CeilingFor(maxKeys)), windowed_(window) {
  // Twice the ceiling, as a power of two, so that the slots are never more
  // than half full and hold every row; a huge ceiling gets the largest
  // mapping and the table keeps the rows beyond it.
  size_t n = kFirstDNSSlots;
  while (n < 2 * static_cast<uint64_t>(ceiling_) && n < maxIndexSlots) n *= 2;
  dnsSlotLimit_ = n;
  std::lock_guard lock(mu_);
  auto index = base::MappedArray<DNSIndexSlot>::Map(std::min(kFirstDNSSlots, n));
  auto rows = base::MappedArray<DNSSlot>::Map(n / 2);
  if (index && rows) {
    dnsIndex_ = std::move(*index);
    dnsRows_ = std::move(*rows);
    publishDNSIndexLocked();
  }
}

Aggregator::~Aggregator() {
  for (size_t i = 0; i < dnsSlotRows_; i++) FreeSlotHeap(dnsRows_[i], kInlineDomain, kDomainHead);
}

std::unique_ptr<Aggregator> New(int64_t maxKeys, std::chrono::seconds window) {
  return std::make_unique<Aggregator>(maxKeys, window);
}

void Aggregator::SetOnFull(std::function<void()> onFull) {
  std::lock_guard lock(mu_);
  onFull_ = std::move(onFull);
}

bool Aggregator::roomLocked(bool* announce) {
  const auto rows = static_cast<int64_t>(flows_.size() + dns_.size() + dnsSlotRows_);
  if (rows >= ceiling_) {
    refused_++;
    return false;
  }
  if (rows + 1 >= maxKeys_ && !announced_) {
    announced_ = true;
    *announce = static_cast<bool>(onFull_);
  }
  return true;
}

bool Aggregator::AddFlow(const FlowKey& key, uint64_t inputBytes, uint64_t outputBytes, Time t) {
  return AddFlow(FlowKeyRef{key.Direction, key.Protocol, key.SrcIP, key.DstIP, key.DstPort,
                            key.Unit, key.Uid, key.Encrypted},
                 inputBytes, outputBytes, t);
}

FlowStat* Aggregator::flowRowLocked(const FlowKeyRef& key, Time t, bool* announce) {
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (!roomLocked(announce)) return nullptr;
    it = flows_
             .emplace(FlowKey{std::string(key.Direction), std::string(key.Protocol), key.SrcIP,
                              key.DstIP, key.DstPort, std::string(key.Unit), key.Uid,
                              std::string(key.Encrypted)},
                      FlowStat{})
             .first;
    it->second.FirstSeen = t;
  }
  return &it->second;
}

bool Aggregator::AddFlow(const FlowKeyRef& key, uint64_t inputBytes, uint64_t outputBytes,
                         Time t) {
  bool announce = false;
  bool newDst = false;
  {
    std::lock_guard lock(mu_);
    FlowStat* s = flowRowLocked(key, t, &announce);
    if (s == nullptr) return false;
    // The destination set spans every key, so it is decided apart from the
    // row; a refused key never gets here, which bounds the set with the rows.
    newDst = seenDst_.insert(key.DstIP).second;
    s->Count++;
    s->InputBytes += inputBytes;
    s->OutputBytes += outputBytes;
    s->LastSeen = t;
  }
  if (announce) onFull_();
  return newDst;
}

bool Aggregator::AddBytes(const FlowKeyRef& key, uint64_t inputBytes, uint64_t outputBytes,
                          Time t) {
  bool announce = false;
  {
    std::lock_guard lock(mu_);
    FlowStat* s = flowRowLocked(key, t, &announce);
    if (s == nullptr) return false;
    s->InputBytes += inputBytes;
    s->OutputBytes += outputBytes;
    s->LastSeen = t;
  }
  if (announce) onFull_();
  return true;
}

size_t Aggregator::DNSHash(const DNSKeyRef& key) { return DNSKeyHash{}(key); }

size_t Aggregator::DNSHash(const DNSKeyRef& key, base::NameHash domainHash) {
  return HashDNS(key.SrcIP, domainHash.value(), key.QType, key.Protocol);
}

void Aggregator::PrefetchDNS(size_t hash) const {
  if (const DNSIndexSlot* slots = dnsIndexShared_.load(std::memory_order_relaxed);
      slots != nullptr) {
    __builtin_prefetch(&slots[hash & dnsIndexMaskShared_.load(std::memory_order_relaxed)]);
  }
}

size_t Aggregator::DNSIndexSlots() const {
  std::lock_guard lock(mu_);
  return dnsIndex_.size();
}

bool Aggregator::fitsSlot(const DNSKeyRef& key) {
  return key.Domain.size() <= 255 && key.SrcIP.zone().empty();
}

void Aggregator::publishDNSIndexLocked() {
  dnsIndexMask_ = dnsIndex_.size() - 1;
  dnsIndexShared_.store(dnsIndex_.data(), std::memory_order_relaxed);
  dnsIndexMaskShared_.store(dnsIndexMask_, std::memory_order_relaxed);
}

void Aggregator::putDNSIndexLocked(uint64_t tag, uint64_t row) {
  size_t i = tag & dnsIndexMask_;
  while (dnsIndex_[i].row != 0) i = (i + 1) & dnsIndexMask_;
  dnsIndex_[i] = DNSIndexSlot{tag, row};
}

Aggregator::DNSSlot* Aggregator::findDNSSlotLocked(const DNSKeyRef& key, size_t hash) {
  const uint64_t tag = hash | kTagBit;
  const auto protocol = static_cast<uint8_t>(key.Protocol);
  const auto family = static_cast<uint8_t>(key.SrcIP.family());
  // Linear probing: at most half the slots are used, so an empty one ends
  // every walk, usually within the first cache line.
  for (size_t i = hash & dnsIndexMask_;; i = (i + 1) & dnsIndexMask_) {
    const DNSIndexSlot& slot = dnsIndex_[i];
    if (slot.row == 0) return nullptr;
    if (slot.tag != tag) continue;
    DNSSlot& s = dnsRows_[slot.row - 1];
    if (s.domainLen == key.Domain.size() && s.qtype == key.QType &&
        s.protocol == protocol && s.family == family &&
        std::memcmp(s.src, key.SrcIP.bytes(), key.SrcIP.size()) == 0) {
      const size_t n = key.Domain.size();
      if (n <= kInlineDomain) {
        if (std::memcmp(s.domain, key.Domain.data(), n) == 0) return &s;
      } else if (std::memcmp(s.domain, key.Domain.data(), kDomainHead) == 0 &&
                 std::memcmp(DomainTail(s, kDomainHead), key.Domain.data() + kDomainHead,
                             n - kDomainHead) == 0) {
        return &s;
      }
    }
  }
}

bool Aggregator::growDNSIndexLocked(size_t slots) {
  auto fresh = base::MappedArray<DNSIndexSlot>::Map(slots);
  if (!fresh) return false;
  // The old index goes back to the kernel when `old` does, after its rows
  // have moved over.
  const base::MappedArray<DNSIndexSlot> old = std::exchange(dnsIndex_, std::move(*fresh));
  publishDNSIndexLocked();
  for (size_t i = 0; i < old.size(); i++) {
    if (old[i].row != 0) putDNSIndexLocked(old[i].tag, old[i].row);
  }
  return true;
}

Aggregator::DNSSlot* Aggregator::newDNSSlotLocked(const DNSKeyRef& key, size_t hash, Time t) {
  if (dnsSlotRows_ >= (dnsIndexMask_ + 1) / 2) {
    const size_t slots = dnsIndexMask_ + 1;
    if (slots >= dnsSlotLimit_ || !growDNSIndexLocked(2 * slots)) return nullptr;
  }
  // The index at its bound holds dnsRows_.size() rows: there is room.
  // A row past the window's last is all zeroes (fresh pages, or a spare
  // emptied at a drain): only the key and first sighting are set.
  DNSSlot& s = dnsRows_[dnsSlotRows_];
  s.tag = hash | kTagBit;
  std::memcpy(s.src, key.SrcIP.bytes(), key.SrcIP.size());
  s.qtype = key.QType;
  s.protocol = static_cast<uint8_t>(key.Protocol);
  s.family = static_cast<uint8_t>(key.SrcIP.family());
  const size_t n = key.Domain.size();
  s.domainLen = static_cast<uint8_t>(n);
  if (n <= kInlineDomain) {
    std::memcpy(s.domain, key.Domain.data(), n);
  } else {
    std::memcpy(s.domain, key.Domain.data(), kDomainHead);
    char* tail = new char[n - kDomainHead];
    std::memcpy(tail, key.Domain.data() + kDomainHead, n - kDomainHead);
    std::memcpy(s.domain + kDomainHead, &tail, sizeof tail);
  }
  s.firstSeen = t;
  dnsSlotRows_++;
  putDNSIndexLocked(s.tag, dnsSlotRows_);
  return &s;
}

DNSRow* Aggregator::tableDNSRowLocked(const DNSKeyRef& key, Time t, bool* announce) {
  if (auto it = dns_.find(key); it != dns_.end()) return &it->second;
  if (!roomLocked(announce)) return nullptr;
  DNSRow& r =
      dns_.emplace(DNSRowKey{key.SrcIP, std::string(key.Domain), key.QType, key.Protocol},
                   DNSRow{})
          .first->second;
  r.FirstSeen = t;
  return &r;
}

void Aggregator::AddDNS(const DNSKeyRef& key, const DNSValues& v, Time t) {
  AddDNS(key, DNSHash(key), v, t);
}

void Aggregator::AddDNS(const DNSKeyRef& key, size_t hash, const DNSValues& v, Time t) {
  bool announce = false;
  {
    std::lock_guard lock(mu_);
    // A key that fits a slot is in the slots, or in the table only when the
    // slots refused some row this window; the other keys are in the table.
    DNSSlot* s = nullptr;
    const bool fits = dnsIndex_ && fitsSlot(key);
    if (fits) s = findDNSSlotLocked(key, hash);
    if (s == nullptr && fits && !dnsSlotsRefused_) {
      if (!roomLocked(&announce)) return;
      s = newDNSSlotLocked(key, hash, t);
      if (s == nullptr) dnsSlotsRefused_ = true;
    }
    if (s != nullptr) {
      s->count++;
      s->lastSeen = t;
      // A query after a response under the same key carries no answers;
      // keep what the response said. Answers nearly always repeat:
      // comparing their bytes is all a repeat costs.
      if (!v.Answers.empty() && !SameAnswers(SlotAnswers(*s), v.Answers)) {
        KeepSlotAnswers(*s, v.Answers);
      }
      if (v.Rcode) {
        s->rcode = *v.Rcode;
        s->hasRcode = true;
      }
      if ((v.Flags & dnsparse::kNamedFlags) != 0) s->flags = v.Flags;
    } else {
      // For a key the slots refused just now, the table's room check repeats
      // the one above with nothing added since: the same answer.
      DNSRow* r = tableDNSRowLocked(key, t, &announce);
      if (r == nullptr) return;
      r->Count++;
      r->LastSeen = t;
      if (!v.Answers.empty() && !SameAnswers(Bytes(r->AnswerBytes), v.Answers)) {
        KeepAnswers(r->AnswerBytes, v.Answers);
      }
      if (v.Rcode) {
        r->Rcode = *v.Rcode;
        r->HasRcode = true;
      }
      if ((v.Flags & dnsparse::kNamedFlags) != 0) r->Flags = v.Flags;
    }
  }
  if (announce) onFull_();
}

bool Aggregator::Full() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(flows_.size() + dns_.size() + dnsSlotRows_) >= maxKeys_;
}

uint64_t Aggregator::Overflows() const {
  std::lock_guard lock(mu_);
  return overflows_ + refused_;
}

Aggregator::RowCounts Aggregator::Rows() const {
  std::lock_guard lock(mu_);
  return RowCounts{flows_.size(), dns_.size() + dnsSlotRows_};
}

uint64_t Aggregator::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

Drained Aggregator::Drain(bool early) {
  // The window ends at the swap: the old tables are private from then on, so
  // copying them out, sorting and freeing them happen without the lock and
  // the handlers' adds wait only for three pointer swaps.
  FlowTable flows;
  DNSTable dns;
  DstSet seen;
  base::MappedArray<DNSSlot> rows;
  std::vector<DNSSlot> copied;
  size_t slotRows = 0;
  {
    std::lock_guard lock(mu_);
    if (early) overflows_++;
    announced_ = false;
    flows.swap(flows_);
    dns.swap(dns_);
    seen.swap(seenDst_);
    // The index points at the rows taken out: a grown one goes back to the
    // kernel for a first-size one; one still at its first size (or whose
    // replacement cannot be mapped) is emptied in place. The rows go with
    // the window, the spare (or a fresh mapping) taking their place; when
    // neither is to be had, they are copied out here and emptied in place.
    if (dnsIndex_) {
      const size_t first = std::min(kFirstDNSSlots, dnsSlotLimit_);
      if (dnsIndex_.size() == first) {
        std::fill_n(dnsIndex_.data(), first, DNSIndexSlot{0, 0});
      } else if (auto fresh = base::MappedArray<DNSIndexSlot>::Map(first)) {
        dnsIndex_ = std::move(*fresh);
      } else {
        dnsIndex_.Discard();
      }
      publishDNSIndexLocked();
      base::MappedArray<DNSSlot> next = std::move(dnsRowsSpare_);
      if (!next) {
        if (auto fresh = base::MappedArray<DNSSlot>::Map(dnsRows_.size())) next = std::move(*fresh);
      }
      if (next) {
        rows = std::exchange(dnsRows_, std::move(next));
      } else {
        copied.assign(dnsRows_.data(), dnsRows_.data() + dnsSlotRows_);
        std::memset(static_cast<void*>(dnsRows_.data()), 0, dnsSlotRows_ * sizeof(DNSSlot));
      }
    }
    slotRows = dnsSlotRows_;
    dnsSlotRows_ = 0;
    dnsSlotsRefused_ = false;
  }

  // Flow keys are copied (their texts fit in the strings' inline buffers);
  // DNS nodes are extracted so that domain names move out instead of being
  // copied, at the price of hashing each key once more.
  Drained out;
  out.flows.reserve(flows.size());
  for (const auto& [k, st] : flows) out.flows.push_back(FlowEntry{k, st});
  // The rows' texts are made here, once per row and window.
  out.dns.reserve(dns.size() + slotRows);
  const auto spell = [&out](DNSSlot& s) {
    const auto family = static_cast<net::IPAddr::Family>(s.family);
    const net::IPAddr src = family == net::IPAddr::Family::kV4   ? net::IPAddr::FromV4Bytes(s.src)
                            : family == net::IPAddr::Family::kV6 ? net::IPAddr::FromV6Bytes(s.src)
                                                                 : net::IPAddr();
    std::string domain;
    if (s.domainLen <= kInlineDomain) {
      domain.assign(s.domain, s.domainLen);
    } else {
      domain.reserve(s.domainLen);
      domain.assign(s.domain, kDomainHead);
      domain.append(DomainTail(s, kDomainHead), s.domainLen - kDomainHead);
    }
    out.dns.push_back(DNSEntry{
        DNSKey{src, std::move(domain), dnsparse::TypeName(s.qtype),
               std::string(TransportName(static_cast<DNSTransport>(s.protocol)))},
        DNSStat{s.count, AnswersText(SlotAnswers(s)),
                s.hasRcode ? dnsparse::RcodeName(s.rcode) : std::string(),
                dnsparse::FlagNames(s.flags), s.firstSeen, s.lastSeen}});
    FreeSlotHeap(s, kInlineDomain, kDomainHead);
  };
  if (rows) {
    for (size_t i = 0; i < slotRows; i++) spell(rows[i]);
    // Emptied once read, the rows serve the next window: their pages stay.
    std::memset(static_cast<void*>(rows.data()), 0, slotRows * sizeof(DNSSlot));
    std::lock_guard lock(mu_);
    if (!dnsRowsSpare_) dnsRowsSpare_ = std::move(rows);
  }
  for (DNSSlot& s : copied) spell(s);
  while (!dns.empty()) {
    auto node = dns.extract(dns.begin());
    DNSRowKey& k = node.key();
    const DNSRow& r = node.mapped();
    out.dns.push_back(DNSEntry{
        DNSKey{k.SrcIP, std::move(k.Domain), dnsparse::TypeName(k.QType),
               std::string(TransportName(k.Protocol))},
        DNSStat{r.Count, AnswersText(Bytes(r.AnswerBytes)),
                r.HasRcode ? dnsparse::RcodeName(r.Rcode) : std::string(),
                dnsparse::FlagNames(r.Flags), r.FirstSeen, r.LastSeen}});
  }

  std::sort(out.flows.begin(), out.flows.end(), [](const FlowEntry& a, const FlowEntry& b) {
    if (a.Stat.Count != b.Stat.Count) return a.Stat.Count > b.Stat.Count;
    if (const auto c = a.Key.DstIP <=> b.Key.DstIP; c != 0) return c < 0;
    if (a.Key.DstPort != b.Key.DstPort) return a.Key.DstPort < b.Key.DstPort;
    // Rows of one destination and port (both transports or directions,
    // several sources or owners): an order of their own, as for DNS rows,
    // rather than the table's.
    if (const int c = a.Key.Protocol.compare(b.Key.Protocol); c != 0) return c < 0;
    if (const int c = a.Key.Direction.compare(b.Key.Direction); c != 0) return c < 0;
    if (const auto c = a.Key.SrcIP <=> b.Key.SrcIP; c != 0) return c < 0;
    if (const int c = a.Key.Unit.compare(b.Key.Unit); c != 0) return c < 0;
    return a.Key.Uid < b.Key.Uid;
  });
  std::sort(out.dns.begin(), out.dns.end(), [](const DNSEntry& a, const DNSEntry& b) {
    if (a.Stat.Count != b.Stat.Count) return a.Stat.Count > b.Stat.Count;
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp), so "Z..." sorts before "a..." and non-ASCII after both.
    if (const int c = a.Key.Domain.compare(b.Key.Domain); c != 0) return c < 0;
    // Rows of one name and count (its A and AAAA rows, or several clients'):
    // an order of their own, since the table's, which the hash's seed
    // decides, differs from one run to the next.
    if (const int c = a.Key.QType.compare(b.Key.QType); c != 0) return c < 0;
    if (const auto c = a.Key.SrcIP <=> b.Key.SrcIP; c != 0) return c < 0;
    return a.Key.Protocol < b.Key.Protocol;
  });
  return out;
}

}  // namespace agg
