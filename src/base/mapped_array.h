// An array of plain values in zeroed pages of its own, unmapped by its
// owner: for large tables whose memory goes back to the kernel when they
// shrink or end. Move-only, with no lock: one owner at a time, and threads
// that share the values need a guard of their own.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace base {

namespace detail {
// Maps `bytes` of zeroed private memory; errors "mmap: ...".
[[nodiscard]] Result<void*> MapZeroed(size_t bytes);
void Unmap(void* p, size_t bytes);
// Lets the kernel take the pages back; they read as zeroes when next touched.
void DiscardPages(void* p, size_t bytes);
}  // namespace detail

template <class T>
class MappedArray {
  // The pages come zeroed and go without destructors: all-zero bytes must be
  // a valid T, and nothing is destroyed.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  // `n` zeroed values; errors "mmap: ..." (the kernel refused the memory).
  [[nodiscard]] static Result<MappedArray> Map(size_t n) {
    auto p = detail::MapZeroed(n * sizeof(T));
    if (!p) return Fail(p.error());
    return MappedArray(static_cast<T*>(*p), n);
  }

  MappedArray() = default;
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  MappedArray(MappedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedArray& operator=(MappedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~MappedArray() { release(); }

  // False for an array never mapped or moved from.
  explicit operator bool() const { return data_ != nullptr; }
  T* data() const { return data_; }
  size_t size() const { return size_; }
  T& operator[](size_t i) const { return data_[i]; }

  // Every value back to zero by giving the pages to the kernel: nothing is
  // written now, and untouched pages cost no memory until used again.
  void Discard() {
    if (data_ != nullptr) detail::DiscardPages(data_, size_ * sizeof(T));
  }

 private:
  MappedArray(T* data, size_t size) : data_(data), size_(size) {}
  void release() {
    if (data_ != nullptr) detail::Unmap(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base
