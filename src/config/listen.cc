#include "config/listen.h"

#include <arpa/inet.h>

#include "base/gofmt.h"

namespace config {
namespace {

bool IsIPv6(std::string_view s) {
  // A zone ("fe80::1%eth0") names an interface; the address before it must
  // be valid on its own.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  std::string z(s);
  in6_addr a;
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

// A host name or an IPv4 address: dot-separated labels of letters, digits
// and hyphens, no label empty, longer than 63 or with a hyphen at either end.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

tl::unexpected<base::Error> NotHostPort(std::string_view listen) {
  return base::Fail("metrics.listen must be host:port, got " + base::Quote(listen));
}

}  // namespace

base::Result<ListenAddr> ParseListen(std::string_view listen) {
  ListenAddr a;
  std::string_view host;
  std::string_view port;
  if (listen.starts_with('[')) {
    size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() ||
        listen[close + 1] != ':') {
      return NotHostPort(listen);
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
    if (!IsIPv6(host)) {
      return base::Fail("metrics.listen has an invalid IPv6 address " + base::Quote(host));
    }
  } else {
    size_t colon = listen.find(':');
    // More than one colon is an IPv6 address without brackets: ambiguous.
    if (colon == std::string_view::npos || listen.find(':', colon + 1) != std::string_view::npos) {
      return NotHostPort(listen);
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (!host.empty() && !IsHostName(host)) {
      return base::Fail("metrics.listen has an invalid host " + base::Quote(host));
    }
  }
  uint32_t v = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (!ok) break;
    ok = c >= '0' && c <= '9';
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || v > 65535) {
    return base::Fail("metrics.listen port must be a number from 1 to 65535, got " +
                      base::Quote(port));
  }
  a.host = std::string(host);
  a.port = static_cast<uint16_t>(v);
  return a;
}

base::Status ValidateListen(std::string_view listen) {
  if (listen.empty()) return {};
  auto a = ParseListen(listen);
  if (!a) return base::Fail(a.error());
  if (a->port == 0) {
    return base::Fail("metrics.listen port must be a number from 1 to 65535, got \"0\"");
  }
  return {};
}

}  // namespace config
