// The sink that prints every event of a batch as one line: the event's JSON
// object exactly as encoded, then a line feed. Used in "stdout" mode and in
// dry runs.
//
// `Deliver` is guarded by a mutex, so stray concurrent calls cannot interleave
// lines; `Describe` is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/result.h"
#include "output/sink.h"

namespace output {

// Splits a JSON array into its elements' texts, each byte for byte as in the
// input (no re-encoding; surrounding blanks excluded). The whole input is
// validated first, so nothing is returned for a body that is not exactly one
// JSON array; the error is the decoder's own text. Not thread-safe: one
// splitter per thread.
class JSONArraySplitter {
 public:
  // On success `out` holds views into `body`, in array order.
  [[nodiscard]] base::Status Split(std::string_view body, std::vector<std::string_view>& out);

 private:
  simdjson::dom::parser dom_;
  simdjson::ondemand::parser ondemand_;
  simdjson::padded_string padded_;
};

class StdoutSink final : public Sink {
 public:
  // Writes to `fd` (not owned); `name` names it in write errors.
  explicit StdoutSink(int fd = 1, std::string name = "/dev/stdout")
      : W(fd), name_(std::move(name)) {}

  // Nothing is written when the body is not a JSON array. A failed write
  // returns its error at once; the lines already written stay written.
  [[nodiscard]] base::Status Deliver(std::string_view body) override;
  std::string Describe() const override { return "stdout"; }

  const int W;

 private:
  std::string name_;
  std::mutex mu_;
  JSONArraySplitter splitter_;
  std::vector<std::string_view> elems_;
};

}  // namespace output
