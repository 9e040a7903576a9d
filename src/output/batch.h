// One batch as the writer hands it to a sink: its events' JSON objects,
// encoded once, in one buffer that already reads as the compact array
// "[o1,o2,...]" which collectors receive and spool files keep, together with
// where each object lies inside it. A sink that wants the whole array takes
// `body()`; one that prints events one by one takes `element(i)`, and neither
// decodes anything.
//
// A plain value owned by the writer thread; sinks get it by const reference
// for the length of one call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event.h"

namespace output {

class Batch {
 public:
  Batch() { Clear(); }

  // Back to no events; the buffers keep their capacity.
  void Clear();
  // Appends `e`'s JSON object. When the encoder throws, the batch is left in
  // an unspecified state until the next Clear.
  void Add(const event::Event& e);
  // Appends an object that event::AppendJSON (or WriteJSON) has already
  // written, byte for byte.
  void AddEncoded(std::string_view object);

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The compact JSON array of all events added so far ("[]" when empty).
  std::string_view body() const { return text_; }
  // The JSON object of event `i` (i < size()), a view into body().
  std::string_view element(size_t i) const;

  // The batch's id (batch_id.h) when the writer gives ids; empty otherwise
  // and after Clear.
  const std::string& id() const { return id_; }
  void SetID(std::string id) { id_ = std::move(id); }

 private:
  std::string text_;
  // Offset of each element in text_; element i ends one byte before the
  // start of element i + 1 (its comma), the last one before the closing ']'.
  std::vector<size_t> starts_;
  std::string id_;
};

}  // namespace output
