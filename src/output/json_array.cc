/*
 * Cuts a JSON array into one view per element, each pointing into the caller's body. The text is
 * copied into a padded buffer, validated whole, then walked again to find where each element
 * begins and ends. Buffer and parsers are kept between calls, so one splitter cannot serve two
 * threads at once.
 */
#include "output/json_array.h"

#include <cstring>

namespace output {
namespace {

// Raw element text can run on to the next token: in [1 , 2] the first element arrives as "1 " with
// its blank.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty()) {
    const char c = s.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    s.remove_suffix(1);
  }
  return s;
}

base::Error jsonError(simdjson::error_code code) {
  return base::Error(simdjson::error_message(code));
}

}  // namespace

base::Status JSONArraySplitter::Split(std::string_view body, std::vector<std::string_view>& out) {
  out.clear();
  // The on-demand parser does not validate what it skips over, so the whole
  // document goes through the validating parser first.
  if (padded_.data() == nullptr || padded_.size() < body.size() ||
      padded_.size() > 4 * body.size() + 4096) {
    // A 1000-byte body reuses a buffer of 1000 to 8096 bytes; outside that range a new one is
    // made, so a huge body's memory is not kept for small ones.
    padded_ = simdjson::padded_string(body.size());
  }
  // padded_string keeps its length; copy into it and parse only the prefix.
  if (!body.empty()) std::memcpy(padded_.data(), body.data(), body.size());
  // Blanks overwrite what a longer earlier body left behind the prefix.
  std::memset(padded_.data() + body.size(), ' ', padded_.size() - body.size());
  const auto* base = reinterpret_cast<const uint8_t*>(padded_.data());

  simdjson::dom::element root;
  if (auto err = dom_.parse(base, body.size(), false).get(root); err) {
    return base::Fail(jsonError(err));
  }
  if (!root.is_array()) return base::Fail(jsonError(simdjson::INCORRECT_TYPE));

  simdjson::ondemand::document doc;
  // The capacity counts the padding that padded_string allocates beyond size().
  if (auto err = ondemand_.iterate(padded_.data(), body.size(),
                                   padded_.size() + simdjson::SIMDJSON_PADDING).get(doc); err) {
    return base::Fail(jsonError(err));
  }
  simdjson::ondemand::array arr;
  if (auto err = doc.get_array().get(arr); err) return base::Fail(jsonError(err));
  for (auto item : arr) {
    simdjson::ondemand::value v;
    if (auto err = item.get(v); err) return base::Fail(jsonError(err));
    simdjson::ondemand::json_type type;
    if (auto err = v.type().get(type); err) return base::Fail(jsonError(err));
    std::string_view raw;
    simdjson::error_code err;
    switch (type) {
      case simdjson::ondemand::json_type::object: {
        simdjson::ondemand::object o;
        err = v.get_object().get(o);
        if (!err) err = o.raw_json().get(raw);
        break;
      }
      case simdjson::ondemand::json_type::array: {
        simdjson::ondemand::array a;
        err = v.get_array().get(a);
        if (!err) err = a.raw_json().get(raw);
        break;
      }
      default:
        raw = v.raw_json_token();
        err = simdjson::SUCCESS;
        break;
    }
    if (err) return base::Fail(jsonError(err));
    raw = trimBlanks(raw);
    // Map the view from the padded copy back onto the caller's bytes.
    const size_t off = static_cast<size_t>(raw.data() - padded_.data());
    // In [1, {"a":2}] the object gives offset 4 and length 7. The view is valid only while the
    // caller's bytes are.
    out.push_back(body.substr(off, raw.size()));
  }
  return {};
}

}  // namespace output
