#include "net/url.h"

namespace net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading "scheme:" (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
// and the colon), or 0 when the text does not start with one.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); i++) {
    const char c = s[i];
    if (c == ':') return i + 1;
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::string ShownURL(std::string_view url) {
  // The first '?' or '#' ends the authority and the path alike: neither may
  // appear unencoded before the query or fragment it opens.
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = schemeLength(url);
  if (url.substr(scheme, 2) != "//") return std::string(url);
  const size_t from = scheme + 2;
  const std::string_view authority = url.substr(from, url.find('/', from) - from);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, from));
  shown += url.substr(from + at + 1);
  return shown;
}

}  // namespace net
