// Fuzzes the splitting of a batch body into its elements (how the stdout sink
// prints a spool file it replays). Properties: a body is split only when it is exactly one valid JSON
// array; every element is a slice of the body, in order, without overlap,
// separated only by blanks and commas, and is valid JSON on its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "output/json_array.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static output::JSONArraySplitter splitter;
  static simdjson::dom::parser check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> elems;
  const bool ok = bool(splitter.Split(body, elems));

  simdjson::padded_string padded(body);
  simdjson::dom::element root;
  const bool valid = !check.parse(padded).get(root) && root.is_array();
  if (ok != valid) std::abort();
  if (!ok) return 0;

  simdjson::dom::array arr = root.get_array().value_unsafe();
  if (elems.size() != arr.size()) std::abort();
  const auto isGap = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '[' || c == ']';
  };
  size_t pos = 0;
  for (std::string_view e : elems) {
    if (e.empty() || e.data() < body.data() || e.data() + e.size() > body.data() + body.size()) {
      std::abort();
    }
    const size_t off = static_cast<size_t>(e.data() - body.data());
    if (off < pos) std::abort();
    for (size_t i = pos; i < off; i++) {
      if (!isGap(body[i])) std::abort();
    }
    pos = off + e.size();
    simdjson::padded_string one(e);
    simdjson::dom::element el;
    if (check.parse(one).get(el)) std::abort();
  }
  for (size_t i = pos; i < body.size(); i++) {
    if (!isGap(body[i])) std::abort();
  }
  return 0;
}
