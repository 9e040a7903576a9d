// A bounded first-in first-out queue between two threads that hands elements
// over in batches, with a close that wakes every waiter. Internal to flow
// watching.
//
// The producer adds a whole run of elements under one lock and wakes the
// consumer once; the consumer takes everything queued under one lock. A push
// waits while the queue is full and a pop while it is empty. Two ways to end:
// Finish says no more elements will come (pops still hand over what is
// queued, then report the end), Close abandons the queue (waiters give up at
// once, what is queued is dropped), so a producer stuck on a full queue that
// nobody drains any more still ends. Slots are allocated once, up front, and
// a pop fills a vector whose capacity the caller keeps, so neither side
// allocates once warmed up.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace flows {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity)
      : cap_(capacity == 0 ? 1 : capacity), slots_(std::allocator<T>().allocate(cap_)) {}
  ~BoundedQueue() {
    (void)Close();
    std::allocator<T>().deallocate(slots_, cap_);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends v[0..n) in order, waiting for room as often as needed (the
  // consumer is woken for each part that fits). Returns how many were
  // queued: fewer than n when the queue was closed or finished before room
  // was made (the rest is not queued).
  size_t PushAll(const T* v, size_t n) {
    size_t queued = 0;
    while (queued < n) {
      std::unique_lock<std::mutex> l(mu_);
      notFull_.wait(l, [&] { return closed_ || finished_ || size_ < cap_; });
      if (closed_ || finished_) return queued;
      const size_t room = std::min(n - queued, cap_ - size_);
      for (size_t i = 0; i < room; i++) {
        std::construct_at(slots_ + (head_ + size_ + i) % cap_, v[queued + i]);
      }
      size_ += room;
      queued += room;
      l.unlock();
      notEmpty_.notify_one();
    }
    return queued;
  }

  // Replaces the content of `out` with everything queued, oldest first,
  // waiting while the queue is empty. Returns false, with `out` empty, once
  // the queue is closed, or finished and emptied. `out` keeps its capacity:
  // reserve Capacity() once.
  bool PopAll(std::vector<T>* out) {
    out->clear();
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || finished_ || size_ > 0; });
    if (closed_ || size_ == 0) return false;
    for (size_t i = 0; i < size_; i++) {
      T* slot = slots_ + (head_ + i) % cap_;
      out->push_back(std::move(*slot));
      std::destroy_at(slot);
    }
    head_ = (head_ + size_) % cap_;
    size_ = 0;
    l.unlock();
    notFull_.notify_one();
    return true;
  }

  // No more pushes: the consumer takes what is queued, then PopAll reports
  // the end. A push waiting for room gives up.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // Abandons the queue: every waiter gives up and what is still queued is
  // dropped. Returns how many elements were dropped (0 on a second call).
  size_t Close() {
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      dropped = size_;
      for (size_t i = 0; i < size_; i++) std::destroy_at(slots_ + (head_ + i) % cap_);
      size_ = 0;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
    return dropped;
  }

  size_t Capacity() const { return cap_; }

 private:
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  const size_t cap_;
  T* const slots_;  // cap_ slots; those in [head_, head_ + size_) hold elements
  size_t head_ = 0;
  size_t size_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace flows
