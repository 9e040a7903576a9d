#include "enrich/name_table.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace enrich {
namespace {

// Blocks of long names are sized in steps, so that a slot whose names vary a
// little in length keeps its block.
constexpr size_t kBlockStep = 64;

// Copies n <= 48 bytes with a few fixed-size moves (which may overlap)
// instead of a call: nearly every name is this short, and is stored on
// every response.
void CopyShort(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    std::memcpy(dst, src, 16);
    if (n > 32) std::memcpy(dst + 16, src + 16, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
  }
}

}  // namespace

NameTable::NameTable(NameTableOptions opts)
    : opts_(opts),
      max_(std::min<size_t>(opts.MaxEntries, UINT32_MAX / 4)),
      graceNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.Grace).count()),
      seed_(TableSeed(this)),
      // Sized for what the table holds and grown with its slots (at most
      // for max_): pairs land at random positions, and an index for the
      // bound would spread a few thousand pairs over megabytes that the
      // capture's ring keeps pushing out of the cache.
      index_(std::min<size_t>(max_, kFirstSlots)) {
  // A slot stays as small as the union of an inline name and a block's
  // pointer and size would make it.
  static_assert(sizeof(SlotName) == kInlineName + 2);
}

uint64_t NameTable::hashClient(const AddrKey& client) const { return FoldAddr(seed_, client); }

uint32_t NameTable::hashKey(uint64_t clientHash, const AddrKey& server) {
  return static_cast<uint32_t>(FoldAddr(clientHash, server));
}

NameTable::SlotName::SlotName(SlotName&& o) noexcept : len_(o.len_) {
  std::memcpy(raw_, o.raw_, sizeof raw_);
  o.len_ = 0;
}

NameTable::SlotName::Block NameTable::SlotName::block() const {
  Block b;
  std::memcpy(&b, raw_, sizeof b);
  return b;
}

void NameTable::SlotName::setBlock(Block b) { std::memcpy(raw_, &b, sizeof b); }

std::string_view NameTable::SlotName::view() const {
  return {len_ > kInlineName ? block().data : raw_, len_};
}

size_t NameTable::SlotName::Clear() {
  size_t freed = 0;
  if (len_ > kInlineName) {
    const Block b = block();
    ::operator delete(b.data);
    freed = b.cap;
  }
  len_ = 0;
  return freed;
}

int64_t NameTable::SlotName::Set(std::string_view name) {
  const size_t n = std::min<size_t>(name.size(), UINT16_MAX);
  int64_t delta = 0;
  if (n <= kInlineName) {
    delta = -static_cast<int64_t>(Clear());
    CopyShort(raw_, name.data(), n);
  } else if (len_ > kInlineName && block().cap >= n) {
    std::memcpy(block().data, name.data(), n);
  } else {
    delta = -static_cast<int64_t>(Clear());
    const size_t cap = (n + kBlockStep - 1) / kBlockStep * kBlockStep;
    const Block b{static_cast<char*>(::operator new(cap)), cap};
    setBlock(b);
    std::memcpy(b.data, name.data(), n);
    delta += static_cast<int64_t>(cap);
  }
  len_ = static_cast<uint16_t>(n);
  return delta;
}

size_t NameTable::findPos(const Key& k, uint32_t h, bool* found) const {
  return index_.Find(
      h, [&](uint32_t s) { return slots_[s].key == k; }, found);
}

void NameTable::unlinkLru(uint32_t s) {
  Slot& e = slots_[s];
  if (e.prev != kNone) slots_[e.prev].next = e.next; else head_ = e.next;
  if (e.next != kNone) slots_[e.next].prev = e.prev; else tail_ = e.prev;
}

void NameTable::pushFront(uint32_t s) {
  Slot& e = slots_[s];
  e.prev = kNone;
  e.next = head_;
  if (head_ != kNone) slots_[head_].prev = s;
  head_ = s;
  if (tail_ == kNone) tail_ = s;
}

void NameTable::removeSlot(uint32_t s) {
  bool found = false;
  const size_t pos = findPos(slots_[s].key, slots_[s].hash, &found);
  if (found) index_.EraseAt(pos);
  unlinkLru(s);
  blockBytes_ -= slots_[s].name.Clear();
  slots_[s].next = free_;
  free_ = s;
  size_--;
}

uint32_t NameTable::takeSlot() {
  if (free_ != kNone) {
    const uint32_t s = free_;
    free_ = slots_[s].next;
    return s;
  }
  // Grow by doubling but never past the bound, so that a full table holds
  // exactly MaxEntries slots.
  if (slots_.size() == slots_.capacity()) {
    slots_.reserve(std::min(max_, std::max<size_t>(kFirstSlots, slots_.capacity() * 2)));
  }
  if (slots_.capacity() > index_.Capacity()) {
    // With the free list empty every slot is live: all go into the larger
    // index.
    index_.Reset(slots_.capacity());
    for (uint32_t o = 0; o < slots_.size(); o++) index_.Insert(slots_[o].hash, o);
  }
  slots_.emplace_back();
  return static_cast<uint32_t>(slots_.size() - 1);
}

void NameTable::Observe(const AddrKey& clientKey, std::string_view question,
                        std::span<const dnsparse::KeyedAnswer> answers, Time now,
                        std::chrono::nanoseconds answered) {
  // The index itself is read under the lock only: it is rebuilt as the table
  // grows. A table bounded to nothing never has one.
  if (max_ == 0 || answers.empty() || clientKey.family == 0) return;
  // A response's addresses all go to one client: its part of the hash once.
  const uint64_t clientHash = hashClient(clientKey);
  std::lock_guard lock(mu_);
  for (const dnsparse::KeyedAnswer& a : answers) {
    Key k{clientKey, a.Addr};
    if (k.server.family == 0) continue;
    const int64_t expires = now.count() + int64_t{a.TTL} * 1'000'000'000 + graceNs_;
    const uint32_t h = hashKey(clientHash, k.server);
    bool found = false;
    const size_t pos = findPos(k, h, &found);
    uint32_t s;
    if (found) {
      s = index_.At(pos);
      stats_.Updated++;
      // Already the most recent (one address answered again and again): no
      // relinking.
      if (head_ != s) {
        unlinkLru(s);
        pushFront(s);
      }
      Slot& e = slots_[s];
      if (e.answered != 0 && answered.count() != 0) {
        // The same name again (a client looking its name up anew): the pair
        // has had it since the earlier of the two answers, so a lookup at
        // any time gets what it would from a logged entry, and the log
        // keeps its room for names that did change.
        if (e.name.view() == question) {
          e.expires = expires;
          e.answered = std::min(e.answered, answered.count());
          continue;
        }
        logReplaced(e);
      }
    } else {
      if (size_ >= max_) {
        const uint32_t victim = tail_;
        if (slots_[victim].expires <= now.count()) stats_.Expired++; else stats_.Evicted++;
        removeSlot(victim);
        // The removal may have shifted index entries: find the free position again.
        bool again = false;
        const size_t pos2 = findPos(k, h, &again);
        (void)again;
        s = takeSlot();
        index_.Set(pos2, s, h);
      } else {
        const size_t room = index_.Capacity();
        s = takeSlot();
        size_t at = pos;
        if (index_.Capacity() != room) {
          // The index grew: the free position is found again in the new one.
          bool again = false;
          at = findPos(k, h, &again);
        }
        index_.Set(at, s, h);
      }
      slots_[s].key = k;
      slots_[s].hash = h;
      size_++;
      stats_.Inserted++;
      pushFront(s);
    }
    Slot& e = slots_[s];
    e.expires = expires;
    e.answered = answered.count();
    blockBytes_ += static_cast<size_t>(e.name.Set(question));
  }
}

uint32_t NameTable::hitLocked(const Key& k, uint32_t h, Time now) {
  bool found = false;
  const size_t pos = findPos(k, h, &found);
  if (!found) {
    stats_.Misses++;
    return kNone;
  }
  const uint32_t s = index_.At(pos);
  Slot& e = slots_[s];
  if (e.expires <= now.count()) {
    stats_.Expired++;
    stats_.Misses++;
    removeSlot(s);
    return kNone;
  }
  stats_.Hits++;
  e.expires = std::max(e.expires, now.count() + graceNs_);
  if (head_ != s) {
    unlinkLru(s);
    pushFront(s);
  }
  return s;
}

NameTable::Name NameTable::Lookup(const net::IPAddr& client, const net::IPAddr& server, Time now,
                                  std::chrono::nanoseconds answeredBy) {
  std::string name;
  if (!Lookup(client, server, now, &name, answeredBy)) return std::nullopt;
  return name;
}

bool NameTable::Lookup(const net::IPAddr& client, const net::IPAddr& server, Time now,
                       std::string* name, std::chrono::nanoseconds answeredBy) {
  if (max_ == 0) return false;
  const Key k{AddrKey::From(client), AddrKey::From(server)};
  const uint32_t h = hashKey(hashClient(k.client), k.server);
  std::lock_guard lock(mu_);
  const uint32_t s = hitLocked(k, h, now);
  if (s == kNone) return false;
  if (slots_[s].answered > answeredBy.count()) {
    if (replacedName(k, answeredBy.count(), name)) return true;
    // Counted as a hit by hitLocked: moved to the misses.
    stats_.Hits--;
    stats_.Misses++;
    stats_.Replaced++;
    return false;
  }
  const std::string_view n = slots_[s].name.view();
  name->assign(n.data(), n.size());
  return true;
}

void NameTable::logReplaced(const Slot& e) {
  if (replaced_.empty()) replaced_.resize(kReplacedLog);
  Replaced& r = replaced_[replacedNext_];
  replacedNext_ = (replacedNext_ + 1) % replaced_.size();
  r.key = e.key;
  r.answered = e.answered;
  const std::string_view n = e.name.view();
  if (n.size() <= kInlineName) {
    CopyShort(r.name, n.data(), n.size());
    r.len = static_cast<uint16_t>(n.size());
  } else {
    r.len = UINT16_MAX;
  }
}

bool NameTable::replacedName(const Key& k, int64_t answeredBy, std::string* name) const {
  if (replaced_.empty()) return false;
  // Newest first: a pair's entries come in the order its answers did, so
  // the first one by the time asked is the latest answer then.
  for (size_t i = 1; i <= replaced_.size(); i++) {
    const Replaced& r = replaced_[(replacedNext_ + replaced_.size() - i) % replaced_.size()];
    if (r.answered == 0) break;  // not written yet
    if (r.answered > answeredBy || !(r.key == k)) continue;
    if (r.len == UINT16_MAX) return false;
    name->assign(r.name, r.len);
    return true;
  }
  return false;
}

size_t NameTable::Expire(Time now) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (uint32_t s = tail_; s != kNone;) {
    const uint32_t up = slots_[s].prev;
    if (slots_[s].expires <= now.count()) {
      removeSlot(s);
      n++;
    }
    s = up;
  }
  stats_.Expired += n;
  return n;
}

size_t NameTable::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

NameTableStats NameTable::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

size_t NameTable::FootprintBytes() const {
  std::lock_guard lock(mu_);
  return sizeof(*this) + slots_.capacity() * sizeof(Slot) + index_.Bytes() + blockBytes_ +
         replaced_.capacity() * sizeof(Replaced);
}

}  // namespace enrich
