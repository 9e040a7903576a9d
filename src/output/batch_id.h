// Batch ids: the Idempotency-Key a collector de-duplicates on.
//
// An id is "<host>-<boot>-<sequence>": the host name (characters outside
// [A-Za-z0-9._] become '_', at most 64 of them), 16 hex digits drawn at
// random when the agent starts, and a decimal count of the batches made
// since. It holds only [A-Za-z0-9._-], so it fits in a spool file's name and
// can be extended as "<id>-<event index>" for a per-event message id.
// `BatchIDs` belongs to the writer thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace output {

class BatchIDs {
 public:
  // `boot` 0 draws the random part from the kernel.
  explicit BatchIDs(std::string_view host, uint64_t boot = 0);
  // The id of the next batch.
  std::string Next();

 private:
  std::string prefix_;  // "<host>-<boot>-"
  uint64_t seq_ = 0;
};

// The host as it appears in ids.
std::string BatchIDHost(std::string_view host);

// Whether `id` could be a batch id: 1 to 200 characters of [A-Za-z0-9._-].
bool isBatchID(std::string_view id);

// The id of a spool file written without one (by an agent that did not keep
// ids): "<host>-spool-<name without .json>", the same on every replay.
std::string SpoolFileBatchID(std::string_view host, std::string_view name);

}  // namespace output
