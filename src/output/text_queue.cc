#include "output/text_queue.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace output {

// The header; the bytes follow it in the same allocation.
struct TextChunk {
  TextChunk(size_t c, uint32_t r) : cap(c), refs(r) {}
  char* data() { return reinterpret_cast<char*>(this + 1); }

  const size_t cap;
  // Bytes written so far; only the thread whose current chunk it is reads
  // or moves it.
  size_t used = 0;
  // One for the thread that writes into it while it is that thread's current
  // chunk, and one per Text not yet released.
  std::atomic<uint32_t> refs;
};

namespace {

// An event object is a few hundred bytes and its encoder asks for a few
// thousand of room: a chunk takes a hundred or more objects, so a thread
// needs a new one at most once per hundred events even when none is free.
constexpr size_t kChunkBytes = 64 * 1024;
// Objects that may need more room than this get a chunk of their own, freed
// with them, so that a rare huge event leaves nothing behind.
constexpr size_t kMaxShared = kChunkBytes / 4;
// Emptied chunks kept for reuse (1 MiB); more are freed. A full batch of 500
// events held by the writer thread and the next one filling up take about
// eight, and each producer thread has one of its own.
constexpr size_t kKeepChunks = 16;

TextChunk* NewChunk(size_t cap) {
  void* mem = ::operator new(sizeof(TextChunk) + cap);
  return new (mem) TextChunk(cap, 1);
}

void FreeChunk(TextChunk* c) {
  c->~TextChunk();
  ::operator delete(c);
}

// Emptied chunks, shared by every thread: a chunk empties on the thread that
// releases its last object (usually the writer thread) and is taken up by
// whichever producer needs one next.
class Pool {
 public:
  Pool() { free_.reserve(kKeepChunks); }

  // A chunk with nothing written and one reference, the caller's.
  TextChunk* Get() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        TextChunk* c = free_.back();
        free_.pop_back();
        c->used = 0;
        c->refs.store(1, std::memory_order_relaxed);
        return c;
      }
    }
    return NewChunk(kChunkBytes);
  }

  void Put(TextChunk* c) {
    if (c->cap == kChunkBytes) {
      std::lock_guard<std::mutex> lk(mu_);
      if (free_.size() < kKeepChunks) {
        free_.push_back(c);
        return;
      }
    }
    FreeChunk(c);
  }

 private:
  std::mutex mu_;
  std::vector<TextChunk*> free_;
};

// Never destroyed: threads may release their chunks at any point of the
// process's exit, after static objects are gone.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void Unref(TextChunk* c) {
  // Whoever drops the last reference reuses the chunk, so it must see every
  // other holder's reads of the bytes finished.
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ThePool().Put(c);
}

// The calling thread's current chunk.
struct Current {
  TextChunk* chunk = nullptr;
  ~Current() {
    if (chunk != nullptr) Unref(chunk);
  }
};

// One per thread, shared by every way of placing an object.
thread_local Current tlCurrent;

}  // namespace

std::string_view Text::view() const {
  if (chunk == nullptr) return {};
  return {chunk->data() + off, len};
}

namespace {

// Writes an object of at most `bound` bytes with `write(char* at)`, which
// returns the object's end, into the calling thread's chunk (or one of its
// own when that large).
template <typename Write>
Text Place(size_t bound, const Write& write) {
  if (bound > kMaxShared) {
    TextChunk* c = NewChunk(bound);  // its one reference is the Text's
    const size_t n = static_cast<size_t>(write(c->data()) - c->data());
    if (n > std::numeric_limits<uint32_t>::max()) {
      FreeChunk(c);
      throw std::length_error("event object of 4 GiB or more");
    }
    return Text{c, 0, static_cast<uint32_t>(n)};
  }

  TextChunk*& c = tlCurrent.chunk;
  if (c == nullptr || c->cap - c->used < bound) {
    if (c != nullptr && c->refs.load(std::memory_order_acquire) == 1) {
      // Every object in it has been released: start it over.
      c->used = 0;
    } else {
      TextChunk* next = ThePool().Get();
      if (c != nullptr) Unref(c);
      c = next;
    }
  }
  char* const start = c->data() + c->used;
  const size_t n = static_cast<size_t>(write(start) - start);
  const Text t{c, static_cast<uint32_t>(c->used), static_cast<uint32_t>(n)};
  c->used += n;
  // The Text reaches other threads through their lock, which orders this.
  c->refs.fetch_add(1, std::memory_order_relaxed);
  return t;
}

}  // namespace

Text EncodeText(const event::Event& e) {
  return Place(event::JSONBound(e), [&e](char* at) { return event::WriteJSON(at, e); });
}

Text WriteText(const event::json::ObjectWriter& w) {
  return Place(w.Bound(), [&w](char* at) { return w.Write(at); });
}

void ReleaseText(const Text& t) {
  if (t.chunk != nullptr) Unref(t.chunk);
}

void TextQueue::FreeSlots::operator()(Text* p) const noexcept { std::free(p); }

TextQueue::TextQueue(size_t capacity)
    : capacity_(capacity < 1 ? 1 : capacity),
      slots_(static_cast<Text*>(std::calloc(capacity_, sizeof(Text)))) {
  static_assert(std::is_trivially_copyable_v<Text> && std::is_trivially_destructible_v<Text>);
  if (!slots_) throw std::bad_alloc();
}

TextQueue::~TextQueue() {
  while (count_ > 0) ReleaseText(Pop());
}

void TextQueue::Push(const Text& t) {
  size_t at = head_ + count_;
  if (at >= capacity_) at -= capacity_;
  slots_[at] = t;
  count_++;
}

Text TextQueue::Pop() {
  const Text t = slots_[head_];
  slots_[head_] = Text{};
  head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  count_--;
  return t;
}

}  // namespace output
