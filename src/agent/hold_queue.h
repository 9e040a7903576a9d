// The hold of new connections awaiting their name: flow events that found no
// name wait here, oldest first, until named or their hold ends.
//
// Not synchronised: its owner serialises every call (and the emits they
// make) under one lock, except Size(), which any thread may read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "enrich/addr_key.h"
#include "enrich/name_table.h"
#include "net/ip.h"

namespace agent {

// A connection's first event can reach the agent before the DNS response that
// preceded it (the response travels through the capture's socket and thread,
// the flow event through conntrack's), so a flow that finds no name is held
// for a few milliseconds and looked up again. Summaries and closing events are
// built late enough to find their name anyway, but the event of a new
// connection is built at once and would go out unnamed in exactly the case
// that matters most (a lookup immediately followed by a connection). Holding
// only the flows that missed costs nothing for the rest, and the hold is
// bounded in both time and count, so a flood of unnamed flows delays each by
// at most its hold and never grows memory. Holding is a scan of the queue:
// keep the capacity small (hundreds).

// Where the DNS capture stands for an item's time: it has handed over every
// frame received before it (the table then knows every answer the item can
// be named by), not yet, or it cannot say (no capture to ask).
enum class CaptureProgress { kPassed, kBehind, kUntracked };

struct HoldQueueStats {
  uint64_t Held = 0;             // items accepted
  uint64_t Refused = 0;          // items refused because the queue was full
  uint64_t NamedLate = 0;        // released with a name found while held
  uint64_t ReleasedUnnamed = 0;  // released at the end of their hold without one
};

template <typename T>
class HoldQueue {
 public:
  HoldQueue(size_t capacity, std::chrono::milliseconds maxHold)
      : capacity_(capacity),
        maxHoldNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(maxHold).count()) {}

  // Holds `item`, which belongs to the flow from `src` to `dst` that the
  // kernel reported at `since` (time since the Unix epoch), until it can be
  // named (see Release) or its hold passes. False when the queue is full:
  // `item` is then left as it was, for the caller to handle at once, unnamed.
  bool Hold(const net::IPAddr& src, const net::IPAddr& dst, T&& item, enrich::Time now,
            std::chrono::nanoseconds since = {}) {
    if (items_.size() >= capacity_) {
      stats_.Refused++;
      return false;
    }
    items_.push_back(Entry{src, dst, now.count() + maxHoldNs_, since.count(), std::move(item)});
    size_.store(items_.size(), std::memory_order_release);
    stats_.Held++;
    return true;
  }

  // True when an item of the pair (src, dst) is held. A later event of the
  // same flow should then be held too (with Hold), so that it cannot overtake
  // the first one.
  bool Holding(const net::IPAddr& src, const net::IPAddr& dst) const {
    for (const Entry& e : items_) {
      if (e.src == src && e.dst == dst) return true;
    }
    return false;
  }

  // Releases held items oldest first: each one the capture has passed
  // (progress(since) is kPassed), named by the latest answer received before
  // it or by none; where the capture is untracked, each one the table names
  // now; and each one whose hold has ended. Stops at the first item that is
  // none of these, so items leave in the order they came. Calls
  // emit(T&&, NameTable::Name) for each, in this thread, and returns how
  // many were released.
  template <typename Progress, typename Emit>
  size_t Release(enrich::NameTable& table, enrich::Time now, Progress&& progress, Emit&& emit) {
    return releaseWhile(table, now, false, progress, std::forward<Emit>(emit));
  }
  template <typename Emit>
  size_t Release(enrich::NameTable& table, enrich::Time now, Emit&& emit) {
    return Release(table, now, Untracked, std::forward<Emit>(emit));
  }

  // Releases everything now, named when the table knows the pair (shutdown).
  template <typename Progress, typename Emit>
  size_t ReleaseAll(enrich::NameTable& table, enrich::Time now, Progress&& progress,
                    Emit&& emit) {
    return releaseWhile(table, now, true, progress, std::forward<Emit>(emit));
  }
  template <typename Emit>
  size_t ReleaseAll(enrich::NameTable& table, enrich::Time now, Emit&& emit) {
    return ReleaseAll(table, now, Untracked, std::forward<Emit>(emit));
  }

  // When the oldest held item's hold ends. Holds all last the same time, so
  // this is the earliest deadline, and a later Hold never makes it sooner.
  std::optional<enrich::Time> NextDeadline() const {
    if (items_.empty()) return std::nullopt;
    return enrich::Time(items_.front().deadline);
  }

  // Any thread, without the owner's lock. It drops only once the item it
  // counted has been emitted, so a thread that reads zero knows no held
  // event is still on its way out.
  size_t Size() const { return size_.load(std::memory_order_acquire); }

  HoldQueueStats Stats() const { return stats_; }

 private:
  struct Entry {
    net::IPAddr src;
    net::IPAddr dst;
    int64_t deadline;
    int64_t since;
    T item;
  };

  static CaptureProgress Untracked(std::chrono::nanoseconds) { return CaptureProgress::kUntracked; }

  template <typename Progress, typename Emit>
  size_t releaseWhile(enrich::NameTable& table, enrich::Time now, bool all, Progress& progress,
                      Emit&& emit) {
    size_t n = 0;
    while (!items_.empty()) {
      Entry& e = items_.front();
      const std::chrono::nanoseconds since(e.since);
      const CaptureProgress p = progress(since);
      // Behind, the table may not hold the item's answer yet: nothing is
      // taken from it before the hold ends.
      if (p == CaptureProgress::kBehind && !all && e.deadline > now.count()) break;
      // Tracked, an answer received after the connection names another
      // lookup: it is not taken.
      enrich::NameTable::Name name = table.Lookup(
          e.src, e.dst, now,
          p == CaptureProgress::kUntracked || e.since == 0 ? enrich::NameTable::kAnyTime : since);
      if (!name && p == CaptureProgress::kUntracked && !all && e.deadline > now.count()) break;
      if (name) stats_.NamedLate++; else stats_.ReleasedUnnamed++;
      T item = std::move(e.item);
      items_.pop_front();
      emit(std::move(item), std::move(name));
      size_.store(items_.size(), std::memory_order_release);
      n++;
    }
    return n;
  }

  const size_t capacity_;
  const int64_t maxHoldNs_;
  std::deque<Entry> items_;
  std::atomic<size_t> size_{0};  // items_.size() once their emits are done
  HoldQueueStats stats_;
};

}  // namespace agent
