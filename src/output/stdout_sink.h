// The sink that prints every event of a batch as one line: the event's JSON
// object exactly as encoded, then a line feed. Used in "stdout" mode and in
// dry runs.
//
// Deliveries are guarded by a mutex, so stray concurrent calls cannot
// interleave lines; `Describe` is safe from any thread.
#pragma once

#include <sys/uio.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "output/json_array.h"
#include "output/sink.h"

namespace output {

class StdoutSink final : public Sink {
 public:
  // Writes to `fd` (not owned); `name` names it in write errors.
  explicit StdoutSink(int fd = 1, std::string name = "/dev/stdout")
      : fd_(fd), name_(std::move(name)) {}

  // A body read back from the spool: split into its elements first; nothing
  // is written when it is not a JSON array. A failed write returns its error
  // at once; the lines already written stay written.
  [[nodiscard]] base::Status Deliver(std::string_view body) override;
  // A fresh batch: its elements as they were encoded, no decoding.
  [[nodiscard]] base::Status DeliverBatch(const Batch& batch) override;
  std::string Describe() const override { return "stdout"; }

 private:
  // Writes elems_ one per line, as few writev calls as the kernel allows.
  [[nodiscard]] base::Status writeLines();

  const int fd_;
  const std::string name_;
  std::mutex mu_;
  JSONArraySplitter splitter_;
  std::vector<std::string_view> elems_;
  std::vector<iovec> iov_;
};

}  // namespace output
