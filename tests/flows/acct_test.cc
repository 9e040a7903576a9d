/*
 * Checks that the accounting switch is read from a file as on for a lone 1, with blanks around it
 * allowed, and that failures name the path.
 */
#include "flows/acct.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace flows {
namespace {

TEST(AcctEnabled, OnlyASingleOneIsOn) {
  struct Case {
    const char* content;
    bool on;
  } kCases[] = {
      {"1\n", true}, {"1", true},     {" \t1 \n\n", true}, {"0\n", false}, {"2\n", false},
      {"", false},   {"\n", false},   {"11\n", false},     {"1 1\n", false}, {"01\n", false},
  };
  char path[] = "/tmp/fw_acct_XXXXXX";
  // Creates the file to get a unique name; the descriptor is closed because each case reopens it
  // by path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("content ") + c.content);
    // Opening for writing empties the file, so nothing of a longer earlier content remains.
    FILE* f = std::fopen(path, "w");
    ASSERT_TRUE(f);
    std::fputs(c.content, f);
    std::fclose(f);
    auto on = AcctEnabledAt(path);
    ASSERT_TRUE(on) << on.error().msg;
    EXPECT_EQ(*on, c.on);
  }
  unlink(path);
}

TEST(AcctEnabled, UnreadableFileIsAnErrorNamingThePath) {
  auto on = AcctEnabledAt("/nonexistent/nf_conntrack_acct");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().msg, "open /nonexistent/nf_conntrack_acct: No such file or directory");
  // A directory opens but cannot be read.
  on = AcctEnabledAt("/tmp");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().msg, "read /tmp: Is a directory");
}

}  // namespace
}  // namespace flows
