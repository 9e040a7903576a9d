// Encoded events on their way from a producer to the writer's batch: each
// event's JSON object is written once, by the thread that made the event,
// straight into a large chunk of that thread's, and travels as a reference to
// its bytes until the batch has been delivered. Chunks are reused once none
// of their objects is referenced any more, so that a steady stream of events
// allocates nothing.
//
// Threads: EncodeText writes into the calling thread's own chunk; a Text may
// then be handed to any thread (through a lock, as the writer's queue does)
// and released there. `TextQueue` is a plain ring, guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "event/event.h"
#include "event/json_write.h"

namespace output {

struct TextChunk;

// One encoded object: where its bytes lie, and one reference to their chunk
// until ReleaseText. A Text without a chunk stands for an event that could not
// be encoded. Copying a Text does not add a reference: exactly one copy is
// released.
struct Text {
  TextChunk* chunk = nullptr;
  uint32_t off = 0;
  uint32_t len = 0;
  explicit operator bool() const { return chunk != nullptr; }
  std::string_view view() const;
};

// Encodes `e` (event::WriteJSON) into the calling thread's chunk. Throws
// std::bad_alloc when no chunk can be had.
Text EncodeText(const event::Event& e);

// The same for an object that writes itself (a hot path's own writer,
// event/json_write.h), straight into the calling thread's chunk. Throws
// std::bad_alloc when no chunk can be had.
Text WriteText(const event::json::ObjectWriter& w);

// Drops `t`'s reference to its chunk. Any thread; nothing for a Text without
// a chunk.
void ReleaseText(const Text& t);

// A bounded first-in first-out ring of Texts. It owns the references of the
// Texts it holds: Pop hands one over to the caller, and the destructor
// releases what is left.
class TextQueue {
 public:
  // A ring of `capacity` places (at least 1).
  explicit TextQueue(size_t capacity);
  ~TextQueue();
  TextQueue(const TextQueue&) = delete;
  TextQueue& operator=(const TextQueue&) = delete;

  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }
  bool full() const { return count_ == capacity_; }

  // Appends `t`, taking over its reference. Requires !full().
  void Push(const Text& t);
  // Removes and returns the oldest Text. Requires size() > 0.
  Text Pop();

 private:
  // Zeroed memory from calloc (an empty Text is all zero bytes): a large
  // ring's pages are the kernel's shared zero page until a burst first
  // reaches them, so an idle agent does not hold its whole queue.
  struct FreeSlots {
    void operator()(Text* p) const noexcept;
  };
  const size_t capacity_;
  std::unique_ptr<Text[], FreeSlots> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace output
