#include "enrich/name_table.h"

#include <algorithm>

namespace enrich {

NameTable::NameTable(NameTableOptions opts)
    : opts_(opts),
      max_(std::min<size_t>(opts.MaxEntries, UINT32_MAX / 4)),
      graceNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.Grace).count()),
      index_(max_) {}

uint64_t NameTable::hashClient(const AddrKey& client) {
  return HashAddr(client, 0x51ed270b27a7c3f1ULL);
}

uint32_t NameTable::hashKey(uint64_t clientHash, const AddrKey& server) {
  return static_cast<uint32_t>(HashAddr(server, clientHash));
}

size_t NameTable::findPos(const Key& k, uint32_t h, bool* found) const {
  return index_.Find(
      h, [&](uint32_t s) { return slots_[s].hash == h && slots_[s].key == k; }, found);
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
  if (found) index_.EraseAt(pos, [this](uint32_t o) { return slots_[o].hash; });
  unlinkLru(s);
  slots_[s].name.reset();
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
    slots_.reserve(std::min(max_, std::max<size_t>(64, slots_.capacity() * 2)));
  }
  slots_.emplace_back();
  return static_cast<uint32_t>(slots_.size() - 1);
}

void NameTable::Observe(const net::IPAddr& client, std::string_view question,
                        std::span<const AddressAnswer> answers, Time now) {
  if (index_.empty() || answers.empty()) return;
  const AddrKey clientKey = AddrKey::From(client);
  if (clientKey.family == 0) return;
  // A response's addresses all go to one client: its part of the hash once.
  const uint64_t clientHash = hashClient(clientKey);
  Name shared;  // made once per response, only if some pair needs it
  std::lock_guard lock(mu_);
  for (const AddressAnswer& a : answers) {
    Key k{clientKey, AddrKey::From(a.Addr)};
    if (k.server.family == 0) continue;
    const int64_t expires = now.count() + int64_t{a.TTL} * 1'000'000'000 + graceNs_;
    const uint32_t h = hashKey(clientHash, k.server);
    bool found = false;
    const size_t pos = findPos(k, h, &found);
    uint32_t s;
    if (found) {
      s = index_.At(pos);
      unlinkLru(s);
      stats_.Updated++;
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
        index_.Set(pos2, s);
      } else {
        s = takeSlot();
        index_.Set(pos, s);
      }
      slots_[s].key = k;
      slots_[s].hash = h;
      size_++;
      stats_.Inserted++;
    }
    Slot& e = slots_[s];
    e.expires = expires;
    if (!e.name || *e.name != question) {
      if (!shared) shared = std::make_shared<const std::string>(question);
      e.name = shared;
    }
    pushFront(s);
  }
}

NameTable::Name NameTable::Lookup(const net::IPAddr& client, const net::IPAddr& server, Time now) {
  if (index_.empty()) return nullptr;
  const Key k{AddrKey::From(client), AddrKey::From(server)};
  const uint32_t h = hashKey(hashClient(k.client), k.server);
  std::lock_guard lock(mu_);
  bool found = false;
  const size_t pos = findPos(k, h, &found);
  if (!found) {
    stats_.Misses++;
    return nullptr;
  }
  const uint32_t s = index_.At(pos);
  Slot& e = slots_[s];
  if (e.expires <= now.count()) {
    stats_.Expired++;
    stats_.Misses++;
    removeSlot(s);
    return nullptr;
  }
  stats_.Hits++;
  e.expires = std::max(e.expires, now.count() + graceNs_);
  unlinkLru(s);
  pushFront(s);
  return e.name;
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
  return sizeof(*this) + slots_.capacity() * sizeof(Slot) + index_.Bytes();
}

}  // namespace enrich
