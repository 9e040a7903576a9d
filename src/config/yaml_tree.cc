#include "config/yaml_tree.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace config::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// "tag:yaml.org,2002:int" prints as "!!int", the way it is written in files.
std::string ShortTag(std::string_view tag) {
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  }
  return std::string(tag);
}

std::string_view Text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      // libyaml asserts on a null input pointer, which an empty view may hold.
      static const unsigned char kEmpty[1] = {0};
      const unsigned char* in =
          data.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(data.data());
      yaml_parser_set_input_string(&p_, in, data.size());
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }

  bool ok() const { return ok_; }

  // Next event into `ev` (owned by the caller's guard), or the reader's error.
  base::Status Next(yaml_event_t* ev) {
    if (yaml_parser_parse(&p_, ev) != 0) return {};
    return base::Fail(ErrorText());
  }

 private:
  std::string ErrorText() const {
    std::string_view problem = p_.problem != nullptr ? p_.problem : "unknown error";
    switch (p_.error) {
      case YAML_MEMORY_ERROR:
        return "yaml: out of memory";
      case YAML_READER_ERROR: {
        // The reader reports a byte offset, not a mark: count the lines to it.
        size_t off = std::min<size_t>(p_.problem_offset, data_.size());
        int line = 1 + static_cast<int>(std::count(data_.begin(), data_.begin() + off, '\n'));
        return fmt::format("yaml: line {}: {}", line, problem);
      }
      case YAML_SCANNER_ERROR:
        // A token that never ends (an open quote, a key without its colon)
        // is reported where it ends, often the end of the file; the line
        // where it began is the one to look at.
        if (p_.context != nullptr) {
          return fmt::format("yaml: line {}: {}", p_.context_mark.line + 1, problem);
        }
        return fmt::format("yaml: line {}: {}", p_.problem_mark.line + 1, problem);
      default:
        return fmt::format("yaml: line {}: {}", p_.problem_mark.line + 1, problem);
    }
  }

  std::string_view data_;
  yaml_parser_t p_{};
  bool ok_ = false;
};

struct EventGuard {
  yaml_event_t ev{};
  bool live = false;
  ~EventGuard() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&ev);
    live = false;
  }
};

std::string ScalarTag(const yaml_event_t& ev) {
  std::string_view tag = Text(ev.data.scalar.tag);
  std::string_view value(reinterpret_cast<const char*>(ev.data.scalar.value),
                         ev.data.scalar.length);
  if (tag.empty()) {
    if (ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) return std::string(ResolvePlain(value));
    return "!!str";  // quoted or block scalars are always text
  }
  if (tag == "!") return "!!str";  // the non-specific tag forces text
  return ShortTag(tag);
}

std::string CollectionTag(const yaml_char_t* t, const char* implicitTag) {
  std::string_view tag = Text(t);
  if (tag.empty() || tag == "!") return implicitTag;
  return ShortTag(tag);
}

}  // namespace

base::Result<std::shared_ptr<const Node>> Parse(std::string_view data) {
  Parser parser(data);
  if (!parser.ok()) return base::Fail("yaml: out of memory");

  // A collection being built, and the most collection levels that any of its
  // items holds so far.
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    int below = 0;
  };
  // An anchored node and the collection levels it holds (0 for a scalar).
  struct Anchored {
    std::shared_ptr<const Node> node;
    int levels = 0;
  };

  std::shared_ptr<const Node> root;
  std::vector<Open> open;  // innermost last
  std::unordered_map<std::string, Anchored> anchors;
  std::unordered_set<const Node*> openSet;

  auto attach = [&](std::shared_ptr<const Node> n, int levels) {
    if (open.empty()) {
      root = std::move(n);
    } else {
      open.back().below = std::max(open.back().below, levels);
      open.back().node->items.push_back(std::move(n));
    }
  };
  auto remember = [&](const yaml_char_t* anchor, const std::shared_ptr<const Node>& n,
                      int levels) {
    if (anchor != nullptr) anchors[std::string(Text(anchor))] = Anchored{n, levels};
  };
  // Freeing the tree recurses once per level, and libyaml's scanner slows
  // with every open flow level, so the depth is capped as the events come.
  // An alias counts with the levels its anchor holds: otherwise a chain of
  // anchors, each nesting the previous one, could stack past the cap.
  auto tooDeep = [&](int line, int levels) -> base::Status {
    if (static_cast<int>(open.size()) + levels <= kMaxDepth) return {};
    return base::Fail(fmt::format("yaml: line {}: nesting deeper than {} levels", line, kMaxDepth));
  };

  EventGuard g;
  for (;;) {
    g.reset();
    if (auto st = parser.Next(&g.ev); !st) return base::Fail(st.error());
    g.live = true;
    const yaml_event_t& ev = g.ev;
    const int line = static_cast<int>(ev.start_mark.line) + 1;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return root;
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts; whatever follows is never read.
        return root;
      case YAML_ALIAS_EVENT: {
        std::string name(Text(ev.data.alias.anchor));
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return base::Fail(
              fmt::format("yaml: line {}: unknown anchor {} referenced", line, base::Quote(name)));
        }
        if (openSet.count(it->second.node.get()) != 0) {
          // An alias inside its own anchor would make the tree a cycle.
          return base::Fail(fmt::format("yaml: line {}: anchor {} value contains itself", line,
                                        base::Quote(name)));
        }
        if (auto st = tooDeep(line, it->second.levels); !st) return base::Fail(st.error());
        attach(it->second.node, it->second.levels);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->kind = Kind::kScalar;
        n->line = line;
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n->tag = ScalarTag(ev);
        remember(ev.data.scalar.anchor, n, 0);
        attach(std::move(n), 0);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (auto st = tooDeep(line, 1); !st) return base::Fail(st.error());
        auto n = std::make_shared<Node>();
        n->line = line;
        const yaml_char_t* anchor;
        if (ev.type == YAML_SEQUENCE_START_EVENT) {
          n->kind = Kind::kSequence;
          n->tag = CollectionTag(ev.data.sequence_start.tag, "!!seq");
          anchor = ev.data.sequence_start.anchor;
        } else {
          n->kind = Kind::kMapping;
          n->tag = CollectionTag(ev.data.mapping_start.tag, "!!map");
          anchor = ev.data.mapping_start.anchor;
        }
        // Known from here on, so that an alias inside it can be refused; its
        // levels are known only at its end.
        remember(anchor, n, 0);
        openSet.insert(n.get());
        open.push_back(Open{std::move(n), std::string(Text(anchor)), 0});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open.empty()) return base::Fail("yaml: unbalanced collection end");
        Open o = std::move(open.back());
        open.pop_back();
        openSet.erase(o.node.get());
        const int levels = o.below + 1;
        if (!o.anchor.empty()) {
          // Unless an item inside took the same name since.
          auto it = anchors.find(o.anchor);
          if (it != anchors.end() && it->second.node == o.node) it->second.levels = levels;
        }
        attach(std::move(o.node), levels);
        break;
      }
      default:
        break;
    }
  }
}

std::string_view ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "<<") return "!!merge";
  bool b;
  if (ParseBool(s, &b)) return "!!bool";
  bool neg, overflow;
  uint64_t mag;
  if (ParseInt(s, &neg, &mag, &overflow)) return "!!int";
  double d;
  if (ParseFloat(s, &d)) return "!!float";
  return "!!str";
}

bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::array<std::string_view, 11> kTrue = {
      "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) {
    *out = true;
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(std::string_view s, bool* neg, uint64_t* mag, bool* overflow) {
  *neg = false;
  *mag = 0;
  *overflow = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  std::string_view digits = s;
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
        base = 16;
        digits = s.substr(2);
        break;
      case 'o':
        base = 8;
        digits = s.substr(2);
        break;
      case 'b':
        base = 2;
        digits = s.substr(2);
        break;
      default:
        base = 8;  // a leading zero means octal: 0100 is 64
        break;
    }
  } else if (s[0] < '0' || s[0] > '9') {
    return false;
  }
  int count = 0;
  uint64_t v = 0;
  for (char c : digits) {
    if (c == '_') continue;
    const int digit = base::HexValue(c);
    if (digit < 0) return false;
    const auto d = static_cast<unsigned>(digit);
    if (d >= base) return false;
    count++;
    if (v > (UINT64_MAX - d) / base) {
      *overflow = true;
    } else {
      v = v * base + d;
    }
  }
  if (count == 0) return false;
  *mag = *overflow ? 0 : v;
  return true;
}

bool ParseFloat(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = NAN;
    return true;
  }
  // [digits][.digits][e[-+]digits], with at least one mantissa digit and a
  // fraction point or exponent (plain digits are integers or text).
  std::string clean;
  clean.reserve(body.size() + 1);
  if (neg) clean.push_back('-');
  size_t i = 0;
  int mantissa = 0;
  bool point = false, exp = false;
  if (i < body.size() && !(body[i] >= '0' && body[i] <= '9') && body[i] != '.') return false;
  for (; i < body.size(); i++) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      mantissa++;
      clean.push_back(c);
    } else if (c == '_') {
      if (clean.empty() || clean.back() == '.' || clean.back() == '-') return false;
    } else if (c == '.' && !point) {
      point = true;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (mantissa == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exp = true;
    clean.push_back('e');
    i++;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    int ed = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; i++, ed++) clean.push_back(body[i]);
    if (ed == 0) return false;
  }
  if (i != body.size() || (!point && !exp)) return false;
  // strtod reads the decimal point of the current locale; pin it to "C".
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  *out = strtod_l(clean.c_str(), &end, cLocale);
  return end == clean.c_str() + clean.size();
}

}  // namespace config::yaml
