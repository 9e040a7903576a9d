// The log's journal priority prefix: present exactly when the log fd is the
// stream JOURNAL_STREAM names, and the text after it unchanged.
#include "base/log.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class LogFile {
 public:
  LogFile() : fd_(::memfd_create("log", MFD_CLOEXEC)) { base::SetLogFd(fd_); }
  ~LogFile() {
    base::SetLogFd(2);
    ::close(fd_);
    ::unsetenv("JOURNAL_STREAM");
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // "<dev>:<inode>" of the log fd, as systemd would put it in the environment.
  std::string streamId() const {
    struct stat st {};
    EXPECT_EQ(::fstat(fd_, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  std::string text() const {
    std::string out(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

TEST(Log, PlainLinesWhenNotTheJournal) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset; "@" : the log fd's own id with a wrong inode
  } const kCases[] = {
      {"unset", nullptr},
      {"empty", ""},
      {"no colon", "1234"},
      {"not numbers", "a:b"},
      {"trailing junk", "1:2x"},
      {"other stream", "@"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    if (c.env != nullptr) {
      std::string v = c.env;
      if (v == "@") v = log.streamId() + "9";
      ::setenv("JOURNAL_STREAM", v.c_str(), 1);
    }
    base::Log("shutting down");
    base::LogWarning("WARNING: byte counters are OFF (nf_conntrack_acct=0).");
    base::LogError("read config: open /nonexistent: no such file or directory");
    EXPECT_EQ(log.text(),
              "tnw-ferrowatch: shutting down\n"
              "tnw-ferrowatch: WARNING: byte counters are OFF (nf_conntrack_acct=0).\n"
              "tnw-ferrowatch: read config: open /nonexistent: no such file or directory\n");
  }
}

TEST(Log, JournalGetsSyslogPriorities) {
  LogFile log;
  ::setenv("JOURNAL_STREAM", log.streamId().c_str(), 1);
  base::Log("shutting down");
  base::LogWarning("         Connection byte totals will be omitted from events.");
  base::LogError("capture: bind eth9: no such device");
  base::Log(base::LogLevel::kWarning, "delivery: x");
  EXPECT_EQ(log.text(),
            "<6>tnw-ferrowatch: shutting down\n"
            "<4>tnw-ferrowatch:          Connection byte totals will be omitted from events.\n"
            "<3>tnw-ferrowatch: capture: bind eth9: no such device\n"
            "<4>tnw-ferrowatch: delivery: x\n");
}

TEST(Log, JournalCheckFollowsTheFd) {
  // The variable is inherited by whatever stderr is redirected to later: only
  // the named stream (or a duplicate of it) is the journal.
  LogFile log;
  ::setenv("JOURNAL_STREAM", log.streamId().c_str(), 1);
  const int other = ::memfd_create("other", MFD_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(base::IsJournalStream(other));
  base::SetLogFd(other);
  base::Log("not the journal");
  char buf[64] = {};
  ASSERT_GT(::pread(other, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "tnw-ferrowatch: not the journal\n");
  ::close(other);
}

}  // namespace
