// A small YAML document tree built from libyaml's event stream, with scalar
// tags resolved the YAML 1.1 way (y/yes/on are booleans, 0100 is octal).
//
// Only the configuration reader uses it. Parse is pure and thread-safe; the
// tree it returns is immutable and shares aliased subtrees by pointer (no
// cycles: an alias to an anchor that is still open is refused).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace config::yaml {

enum class Kind { kScalar, kSequence, kMapping };

struct Node {
  Kind kind = Kind::kScalar;
  int line = 0;       // 1-based line of the node's first character
  std::string tag;    // "!!str", "!!int", "!!bool", "!!float", "!!null", "!!merge",
                      // "!!seq", "!!map", or an explicit tag as written
  std::string value;  // scalar text
  // Sequence elements, or mapping keys and values interleaved (k0 v0 k1 v1 ...).
  std::vector<std::shared_ptr<const Node>> items;

  bool IsNull() const { return kind == Kind::kScalar && tag == "!!null"; }
};

// Most collections nested in one another, aliases counted with what their
// anchor holds. The deepest setting lies four levels down; a document past
// this fails with "yaml: line N: nesting deeper than 64 levels".
inline constexpr int kMaxDepth = 64;

// Parses the first document of `data`. Returns nullptr when the stream holds
// no document (an empty document is a null scalar). Syntax errors read "yaml: line N: <problem>".
[[nodiscard]] base::Result<std::shared_ptr<const Node>> Parse(std::string_view data);

// Resolves the tag of an untagged plain scalar (YAML 1.1 rules).
std::string_view ResolvePlain(std::string_view s);

// Integer forms: [-+] then decimal, 0x hex, 0o or leading-zero octal, 0b
// binary, underscores between digits ignored. False when the text is no
// integer; otherwise sets `neg` and the magnitude, or `overflow` when the
// magnitude does not fit 64 bits.
bool ParseInt(std::string_view s, bool* neg, uint64_t* mag, bool* overflow);

// Float forms: [-+] digits with an optional fraction and exponent (underscores
// ignored), .inf and .nan in their three letter cases.
bool ParseFloat(std::string_view s, double* out);

// YAML 1.1 booleans: true/y/yes/on and false/n/no/off in lower, Capital and
// UPPER case.
bool ParseBool(std::string_view s, bool* out);

}  // namespace config::yaml
