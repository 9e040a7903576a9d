#include "output/text_queue.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace output {

// The header; the bytes follow it in the same allocation.
struct TextQueue::Chunk {
  size_t cap;
  size_t used;
  // Objects in this chunk not yet released: queued, or popped and held.
  size_t live;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// An event object is a few hundred bytes: a chunk takes a hundred or more of
// them, so a new one is needed at most once per hundred pushes even when
// none is free, and a queue full of objects wastes little at chunk ends.
constexpr size_t kChunkBytes = 64 * 1024;
// Chunks kept once emptied, so that a queue that fills and drains again
// and again stops allocating; more than this are freed.
constexpr size_t kKeepChunks = 4;

}  // namespace

std::string_view TextQueue::Text::view() const {
  if (chunk == nullptr) return {};
  return {chunk->data() + off, len};
}

TextQueue::TextQueue(size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {
  free_.reserve(kKeepChunks);
}

TextQueue::~TextQueue() {
  while (count_ > 0) Release(Pop());
  if (tail_ != nullptr) freeChunk(tail_);
  for (Chunk* c : free_) freeChunk(c);
}

TextQueue::Chunk* TextQueue::newChunk(size_t cap) {
  void* mem = ::operator new(sizeof(Chunk) + cap);
  return new (mem) Chunk{cap, 0, 0};
}

void TextQueue::freeChunk(Chunk* c) {
  c->~Chunk();
  ::operator delete(c);
}

void TextQueue::Push(std::string_view object) {
  if (object.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("event object of 4 GiB or more");
  }
  const size_t n = object.size();
  Chunk* c = tail_;
  if (c == nullptr || c->cap - c->used < n) {
    if (n > kChunkBytes) {
      // A chunk of its own, outside the rotation: the tail keeps taking the
      // ordinary objects, and this one is freed with its last object.
      c = newChunk(n);
    } else {
      Chunk* next;
      if (free_.empty()) {
        next = newChunk(kChunkBytes);
      } else {
        next = free_.back();
        free_.pop_back();
      }
      Chunk* old = tail_;
      tail_ = next;
      c = next;
      // The old tail goes when its last object does; if that has already
      // happened, now.
      if (old != nullptr && old->live == 0) {
        old->used = 0;
        if (free_.size() < kKeepChunks) {
          free_.push_back(old);
        } else {
          freeChunk(old);
        }
      }
    }
  }
  std::memcpy(c->data() + c->used, object.data(), n);
  size_t at = head_ + count_;
  if (at >= slots_.size()) at -= slots_.size();
  slots_[at] = Text{c, static_cast<uint32_t>(c->used), static_cast<uint32_t>(n)};
  c->used += n;
  c->live++;
  count_++;
}

void TextQueue::PushUnencodable() {
  size_t at = head_ + count_;
  if (at >= slots_.size()) at -= slots_.size();
  slots_[at] = Text{};
  count_++;
}

TextQueue::Text TextQueue::Pop() {
  const Text t = slots_[head_];
  slots_[head_] = Text{};
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
  count_--;
  return t;
}

void TextQueue::Release(const Text& t) {
  Chunk* c = t.chunk;
  if (c == nullptr || --c->live > 0) return;
  c->used = 0;
  // The tail starts over from its beginning: nothing in it is held any more.
  if (c == tail_) return;
  if (c->cap == kChunkBytes && free_.size() < kKeepChunks) {
    free_.push_back(c);
  } else {
    freeChunk(c);
  }
}

}  // namespace output
