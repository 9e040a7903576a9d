#include "config/listen.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(ValidateListen, Table) {
  struct {
    std::string_view in;
    std::string_view err;  // empty: valid
  } cases[] = {
      {"", ""},  // off
      {"127.0.0.1:9100", ""},
      {"localhost:9100", ""},
      {"[::1]:9100", ""},
      {"[fe80::1%eth0]:9100", ""},
      {":9100", ""},
      {"0.0.0.0:9100", ""},
      {"[::]:9100", ""},
      {"metrics-host.example.:9100", "metrics.listen has an invalid host \"metrics-host.example.\""},
      {"9100", "metrics.listen must be host:port, got \"9100\""},
      {"localhost", "metrics.listen must be host:port, got \"localhost\""},
      {"::1:9100", "metrics.listen must be host:port, got \"::1:9100\""},
      {"[::1]9100", "metrics.listen must be host:port, got \"[::1]9100\""},
      {"[::1", "metrics.listen must be host:port, got \"[::1\""},
      {"[127.0.0.1]:9100", "metrics.listen has an invalid IPv6 address \"127.0.0.1\""},
      {"[fe80::1%]:9100", "metrics.listen has an invalid IPv6 address \"fe80::1%\""},
      {"local host:9100", "metrics.listen has an invalid host \"local host\""},
      {"-bad:9100", "metrics.listen has an invalid host \"-bad\""},
      {"127.0.0.1:", "metrics.listen port must be a number from 1 to 65535, got \"\""},
      {"127.0.0.1:0", "metrics.listen port must be a number from 1 to 65535, got \"0\""},
      {"127.0.0.1:65536", "metrics.listen port must be a number from 1 to 65535, got \"65536\""},
      {"127.0.0.1:009100", "metrics.listen port must be a number from 1 to 65535, got \"009100\""},
      {"127.0.0.1:http", "metrics.listen port must be a number from 1 to 65535, got \"http\""},
      {"127.0.0.1:+91", "metrics.listen port must be a number from 1 to 65535, got \"+91\""},
      {" 127.0.0.1:9100", "metrics.listen has an invalid host \" 127.0.0.1\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateListen(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().msg;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().msg, c.err) << c.in;
    }
  }
}

TEST(ParseListen, Parts) {
  struct {
    std::string_view in;
    std::string_view host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"[::1]:0", "::1", 0},  // a free port, for tests
      {":65535", "", 65535},
      {"localhost:1", "localhost", 1},
  };
  for (const auto& c : cases) {
    auto a = ParseListen(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().msg;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

}  // namespace
}  // namespace config
