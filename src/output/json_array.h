// Splitting a JSON array into its elements' texts, for the stdout sink's
// replay of spool files (a fresh batch reaches it already split).
//
// Not thread-safe: one splitter per thread.
#pragma once

#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/result.h"

namespace output {

// Each element's text comes out byte for byte as in the input (no
// re-encoding; surrounding blanks excluded). The whole input is validated
// first, so nothing is returned for a body that is not exactly one JSON
// array; the error is the decoder's own text.
class JSONArraySplitter {
 public:
  // On success `out` holds views into `body`, in array order.
  [[nodiscard]] base::Status Split(std::string_view body, std::vector<std::string_view>& out);

 private:
  simdjson::dom::parser dom_;
  simdjson::ondemand::parser ondemand_;
  simdjson::padded_string padded_;
};

}  // namespace output
