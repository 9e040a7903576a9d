// The writer's bounded queue of encoded events: the JSON objects themselves,
// first in first out, packed one after the other into large chunks that are
// rewound and reused once every object in them has been released, so that a
// steady stream of events allocates nothing.
//
// Not thread-safe: the writer guards it with its queue lock. An object taken
// with Pop stays readable outside that lock until it is released (under the
// lock again), since pushes only ever write behind the objects already in a
// chunk and a chunk is reused only when none of its objects is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace output {

class TextQueue {
 public:
  struct Chunk;

  // One queued object: where its bytes lie. A Text without a chunk stands
  // for an event that could not be encoded.
  struct Text {
    Chunk* chunk = nullptr;
    uint32_t off = 0;
    uint32_t len = 0;
    explicit operator bool() const { return chunk != nullptr; }
    std::string_view view() const;
  };

  // A queue of at most `capacity` objects (at least 1).
  explicit TextQueue(size_t capacity);
  ~TextQueue();
  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  size_t size() const { return count_; }
  size_t capacity() const { return slots_.size(); }
  bool full() const { return count_ == slots_.size(); }

  // Appends a copy of `object`. Requires !full(). Allocates only when no
  // chunk with room is at hand; throws std::bad_alloc (or
  // std::length_error for an object of 4 GiB or more) and then queues
  // nothing.
  void Push(std::string_view object);
  // Appends the mark of an event that could not be encoded. Requires !full().
  void PushUnencodable();
  // Removes and returns the oldest object. Requires size() > 0. The object
  // must be released once its reader is done with it.
  Text Pop();
  void Release(const Text& t);

 private:
  Chunk* newChunk(size_t cap);
  void freeChunk(Chunk* c);

  std::vector<Text> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  // The chunk that receives the next object; its bytes past `used` are free.
  Chunk* tail_ = nullptr;
  // Empty chunks kept for reuse, up to kKeepChunks.
  std::vector<Chunk*> free_;
};

}  // namespace output
