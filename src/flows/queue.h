// A bounded first-in first-out queue between two threads, with a close that
// wakes every waiter. Internal to flow watching.
//
// Push waits while the queue is full and Pop while it is empty; both give up
// once Close was called, so a producer stuck on a full queue that nobody
// drains any more still ends. Slots are allocated once, up front: pushing and
// popping copy into existing elements and allocate nothing themselves.
#pragma once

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

  // Returns false, dropping `v`, when the queue was closed before room was made.
  bool Push(const T& v) {
    std::unique_lock<std::mutex> l(mu_);
    notFull_.wait(l, [&] { return closed_ || size_ < slots_.size(); });
    if (closed_) return false;
    slots_[(head_ + size_) % slots_.size()] = v;
    size_++;
    l.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Returns false once the queue is closed; what is still queued then is dropped.
  bool Pop(T* out) {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || size_ > 0; });
    if (closed_) return false;
    std::swap(*out, slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    size_--;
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

  size_t capacity() const { return slots_.size(); }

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
