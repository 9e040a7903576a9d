// Late naming for flow events. A connection's first event can reach the agent
// before the DNS response that preceded it (the response travels through the
// capture's socket and thread, the flow event through conntrack's), so a flow
// that finds no name is held here for a few milliseconds and looked up again.
//
// Why a hold and not only "name at the last moment": summaries and closing
// events are built late enough to find their name anyway, but the event of a
// new connection is built at once and would go out unnamed in exactly the
// case that matters most (a lookup immediately followed by a connection).
// Holding only the flows that missed costs nothing for the rest, and the
// hold is bounded in both time and count, so a flood of unnamed flows delays
// each by at most MaxHold and never grows memory.
//
// Thread-safe: any thread may Hold; Release is meant for one thread (the
// flow thread's timer tick, or the capture thread after each response) but
// may be called from several. The emit callback runs without the queue's lock.
// Release looks items up in the NameTable while holding the queue's lock; the
// table never calls out, so the two locks are always taken in that order.
// Holding is a scan of the queue: keep the capacity small (hundreds).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "enrich/addr_key.h"
#include "enrich/name_table.h"
#include "net/ip.h"

namespace enrich {

struct HoldQueueStats {
  uint64_t Held = 0;            // items accepted
  uint64_t Refused = 0;         // items refused because the queue was full
  uint64_t NamedLate = 0;       // released with a name found while held
  uint64_t ReleasedUnnamed = 0;  // released at the end of their hold without one
};

template <typename T>
class HoldQueue {
 public:
  HoldQueue(size_t capacity, std::chrono::milliseconds maxHold)
      : capacity_(capacity),
        maxHoldNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(maxHold).count()) {}

  // Holds `item`, which belongs to the flow from `src` to `dst`, until `table`
  // names that pair or MaxHold passes. False when the queue is full: `item`
  // is then left as it was, for the caller to handle at once, unnamed.
  bool Hold(const net::IPAddr& src, const net::IPAddr& dst, T&& item, Time now) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) {
      stats_.Refused++;
      return false;
    }
    items_.push_back(Entry{src, dst, now.count() + maxHoldNs_, std::move(item)});
    size_.store(items_.size(), std::memory_order_relaxed);
    stats_.Held++;
    return true;
  }

  // True when an item of the pair (src, dst) is held. A later event of the
  // same flow should then be held too (with Hold), so that it cannot overtake
  // the first one.
  bool Holding(const net::IPAddr& src, const net::IPAddr& dst) const {
    std::lock_guard lock(mu_);
    for (const Entry& e : items_) {
      if (e.src == src && e.dst == dst) return true;
    }
    return false;
  }

  // Releases held items oldest first: each one the table now names, and each
  // one whose hold has ended (with no name). Stops at the first item that
  // has neither, so items leave in the order they came. Calls
  // emit(T&&, NameTable::Name) for each and returns how many were released.
  template <typename Emit>
  size_t Release(NameTable& table, Time now, Emit&& emit) {
    return releaseWhile(table, now, false, std::forward<Emit>(emit));
  }

  // Releases everything now, named when the table knows the pair (shutdown).
  template <typename Emit>
  size_t ReleaseAll(NameTable& table, Time now, Emit&& emit) {
    return releaseWhile(table, now, true, std::forward<Emit>(emit));
  }

  // When the oldest held item's hold ends, for the caller's timer.
  std::optional<Time> NextDeadline() const {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Time(items_.front().deadline);
  }

  // Without the lock: every DNS response asks whether anything is held, and
  // nearly always nothing is. A caller that sees an item held a moment late
  // releases it at its next call or tick.
  size_t Size() const { return size_.load(std::memory_order_relaxed); }

  HoldQueueStats Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  struct Entry {
    net::IPAddr src;
    net::IPAddr dst;
    int64_t deadline;
    T item;
  };

  template <typename Emit>
  size_t releaseWhile(NameTable& table, Time now, bool all, Emit&& emit) {
    std::vector<std::pair<T, NameTable::Name>> out;
    {
      std::lock_guard lock(mu_);
      while (!items_.empty()) {
        Entry& e = items_.front();
        NameTable::Name name = table.Lookup(e.src, e.dst, now);
        if (!name && !all && e.deadline > now.count()) break;
        if (name) stats_.NamedLate++; else stats_.ReleasedUnnamed++;
        out.emplace_back(std::move(e.item), std::move(name));
        items_.pop_front();
      }
      size_.store(items_.size(), std::memory_order_relaxed);
    }
    for (auto& [item, name] : out) emit(std::move(item), std::move(name));
    return out.size();
  }

  const size_t capacity_;
  const int64_t maxHoldNs_;
  mutable std::mutex mu_;
  std::deque<Entry> items_;
  std::atomic<size_t> size_{0};  // items_.size(), written under mu_
  HoldQueueStats stats_;
};

}  // namespace enrich
