/*
 * Checks that Quote turns raw bytes into a Go-style quoted literal, and that JoinList and Join
 * build the expected list text.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in, want;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                  // printable non-ASCII kept
      {"\xc2\x85", R"("\u0085")"},                           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                       // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                       // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},               // private use plane
      {"\xff", R"("\xff")"},                                 // invalid byte
      {"a\xc3", R"("a\xc3")"},                               // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                         // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji kept
  };
  for (const auto& c : kCases) {
    // Labels the case with the escaped form, since the input may hold NUL or invalid bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(JoinList, GoListForm) {
  EXPECT_EQ(JoinList({}), "[]");
  EXPECT_EQ(JoinList({"a"}), "[a]");
  // Elements are separated by one space and not quoted.
  EXPECT_EQ(JoinList({"output.url", "capture.dns.interfaces"}),
            "[output.url capture.dns.interfaces]");
  EXPECT_EQ(Join({"a", "b", "c"}, ","), "a,b,c");
}

}  // namespace
}  // namespace base
