// A bounded first-in first-out queue between two threads that hands elements
// over in batches, with a close that wakes every waiter. Internal to flow
// watching.
//
// The producer adds a whole run of elements under one lock and wakes the
// consumer once; the consumer takes everything queued under one lock. A push
// waits while the queue is full and a pop while it is empty; both give up
// once Close was called, so a producer stuck on a full queue that nobody
// drains any more still ends. Slots are allocated once, up front, and a pop
// fills a vector whose capacity the caller keeps, so neither side allocates
// once warmed up.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace flows {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  // Appends v[0..n) in order, waiting for room as often as needed (the
  // consumer is woken for each part that fits). Returns false, dropping what
  // was not queued yet, when the queue was closed before room was made.
  bool PushAll(const T* v, size_t n) {
    while (n > 0) {
      std::unique_lock<std::mutex> l(mu_);
      notFull_.wait(l, [&] { return closed_ || size_ < slots_.size(); });
      if (closed_) return false;
      const size_t room = std::min(n, slots_.size() - size_);
      for (size_t i = 0; i < room; i++) slots_[(head_ + size_ + i) % slots_.size()] = v[i];
      size_ += room;
      v += room;
      n -= room;
      l.unlock();
      notEmpty_.notify_one();
    }
    return true;
  }

  // Replaces the content of `out` with everything queued, oldest first.
  // Returns false once the queue is closed; what is still queued then is
  // dropped. `out` keeps its capacity: reserve Capacity() once.
  bool PopAll(std::vector<T>* out) {
    out->clear();
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || size_ > 0; });
    if (closed_) return false;
    for (size_t i = 0; i < size_; i++) {
      out->push_back(std::move(slots_[(head_ + i) % slots_.size()]));
    }
    head_ = (head_ + size_) % slots_.size();
    size_ = 0;
    l.unlock();
    notFull_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  size_t Capacity() const { return slots_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace flows
