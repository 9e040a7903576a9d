#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// Whatever can carry a credential goes, the rest is kept as written.
TEST(ShownURL, DropsUserinfoQueryAndFragmentOnly) {
  struct Case {
    const char* in;
    const char* want;
  } kCases[] = {
      {"https://collector.example:8443/in", "https://collector.example:8443/in"},
      {"HTTPS://Collector.Example/In/", "HTTPS://Collector.Example/In/"},
      {"https://user:pw@collector.example:8443/in?key=k#frag", "https://collector.example:8443/in"},
      {"https://user@192.0.2.10/", "https://192.0.2.10/"},
      {"https://:@[2001:db8::1]:999/x", "https://[2001:db8::1]:999/x"},
      // Only the last '@' of the authority ends the userinfo.
      {"http://a@b:c@host/p", "http://host/p"},
      // An '@' in the path, query or fragment is not userinfo.
      {"https://host/a@b", "https://host/a@b"},
      {"https://host?x=u@v", "https://host"},
      {"https://host#u@v", "https://host"},
      {"https://host/in?token=s3cr3t", "https://host/in"},
      {"https://host/in#", "https://host/in"},
      // Text that does not parse as a URL loses the same parts.
      {"https://us er:p%zz@host/in?k", "https://host/in"},
      {"collector.example:8443?k=v", "collector.example:8443"},
      {"//user:pw@host/x", "//host/x"},
      {"1http://u@h", "1http://u@h"},
      {"mailto:user@example.com", "mailto:user@example.com"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShownURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace net
