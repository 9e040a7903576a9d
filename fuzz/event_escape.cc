// Encodes arbitrary bytes as a JSON string (alone and inside an event) and
// decodes them back: the result must be the input with every byte outside a
// valid UTF-8 sequence replaced by U+FFFD, and the encoded text must be valid
// UTF-8 without raw controls, < > & or line separators.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "event/event.h"

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0. Written from the RFC 3629
// byte ranges (a different route from the encoder's decoder, on purpose).
size_t ValidSeq(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(at(1), 0x80, 0xbf) ? 2 : 0;
  int lo = 0x80, hi = 0xbf;
  if (b0 == 0xe0) lo = 0xa0;
  if (b0 == 0xed) hi = 0x9f;
  if (b0 == 0xf0) lo = 0x90;
  if (b0 == 0xf4) hi = 0x8f;
  if (in(b0, 0xe0, 0xef)) {
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (in(b0, 0xf0, 0xf4)) {
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) && in(at(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

std::string Replaced(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size();) {
    const size_t n = ValidSeq(s, i);
    if (n == 0) {
      r.append("\xef\xbf\xbd");
      i++;
    } else {
      r.append(s.substr(i, n));
      i += n;
    }
  }
  return r;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string want = Replaced(in);
  static simdjson::dom::parser parser;

  std::string enc;
  event::AppendJSONString(enc, in);
  Check(simdjson::validate_utf8(enc.data(), enc.size()));
  for (size_t i = 0; i < enc.size(); i++) {
    const auto b = static_cast<uint8_t>(enc[i]);
    Check(b >= 0x20 && b != '<' && b != '>' && b != '&');
  }
  Check(enc.find("\xe2\x80\xa8") == std::string::npos);
  Check(enc.find("\xe2\x80\xa9") == std::string::npos);

  std::string_view got;
  Check(parser.parse(simdjson::padded_string(enc)).get_string().get(got) == simdjson::SUCCESS);
  Check(got == want);

  // The same bytes in an event field: the object stays valid and the field
  // decodes to the same text.
  event::Event e;
  e.operation = "dns-query";
  e.dns_domain = std::string(in);
  e.network_icmp_type = 0;
  const std::string obj = event::ToJSON(e);
  simdjson::dom::element root;
  Check(parser.parse(simdjson::padded_string(obj)).get(root) == simdjson::SUCCESS);
  if (!in.empty()) {
    Check(root["dns_domain"].get_string().get(got) == simdjson::SUCCESS);
    Check(got == want);
  }
  return 0;
}
