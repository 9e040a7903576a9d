// The stdout sink: one element per line, byte for byte; nothing written for
// a body that is not a JSON array; write failures reported.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "output/fakes.h"
#include "output/stdout_sink.h"

namespace output {
namespace {

using namespace output::testing;

// A pipe whose read end collects everything written to the write end.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

TEST(OutputStdoutSink, PrintsOneElementPerLineExactly) {
  struct Case {
    const char* name;
    std::string body;
    std::string out;
  } kCases[] = {
      {"compact batch", R"([{"a":"x\u003cy","n":1},{"b":"\n"},{}])",
       "{\"a\":\"x\\u003cy\",\"n\":1}\n{\"b\":\"\\n\"}\n{}\n"},
      {"blanks around elements are not theirs", "[ {\"a\" : 1} ,\n[1, 2] ,\"s\",-3.5e2 , null,true ]",
       "{\"a\" : 1}\n[1, 2]\n\"s\"\n-3.5e2\nnull\ntrue\n"},
      {"empty array prints nothing", "[]", ""},
      {"non-ASCII kept as is", "[\"h\xc3\xa9\xe2\x80\xa8\"]", "\"h\xc3\xa9\xe2\x80\xa8\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    StdoutSink sink(p.fds[1]);
    ASSERT_TRUE(sink.Deliver(c.body));
    EXPECT_EQ(p.Drain(), c.out);
  }
}

TEST(OutputStdoutSink, BodyThatIsNotAnArrayWritesNothing) {
  const char* kBodies[] = {"",       "{}",        "\"x\"",         "[1,",     "[1] [2]",
                           "[1,]",   "[{\"a\":}]", "[\"\xff\"]",    "nul",     "[1] x",
                           "[[[[[",  "[01]",      "[\"a\nb\"]"};
  for (const char* b : kBodies) {
    SCOPED_TRACE(b);
    Pipe p;
    StdoutSink sink(p.fds[1]);
    auto st = sink.Deliver(b);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().text().empty());
    EXPECT_EQ(p.Drain(), "");
  }
}

// Through the writer a failed write counts as a refusal; a standard output
// whose reader went away must not end the process with SIGPIPE.
TEST(OutputStdoutSink, WriteFailureIsReportedAndTheBatchSpooled) {
  struct Case {
    const char* name;
    std::function<int()> open;
    std::string err;
  } kCases[] = {
      {"read-only descriptor", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
       "write /dev/stdout: Bad file descriptor"},
      {"pipe without reader",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         ::close(fds[0]);
         return fds[1];
       },
       "write /dev/stdout: Broken pipe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open();
    ASSERT_GE(fd, 0);
    auto sink = std::make_shared<StdoutSink>(fd, "/dev/stdout");
    FakeClock clock;
    Stats stats;
    std::vector<std::string> errors;
    Options o;
    o.BatchSize = 2;
    auto w = Writer::New(sink, o, stats, [&](const base::Error& e) { errors.push_back(e.text()); },
                         &clock);
    ASSERT_TRUE(w);
    (*w)->Start();
    (*w)->Enqueue(MakeEvent(1));
    (*w)->Enqueue(MakeEvent(2));
    (*w)->Stop();
    EXPECT_EQ(stats.DeliveryErrors.load(), 1u);
    EXPECT_EQ(stats.DroppedSpool.load(), 2u);
    EXPECT_EQ(stats.Sent.load(), 0u);
    EXPECT_EQ(errors, (std::vector<std::string>{c.err}));
    ::close(fd);
  }
}

TEST(OutputStdoutSink, WriterBatchesComeOutAsEventLines) {
  Pipe p;
  auto sink = std::make_shared<StdoutSink>(p.fds[1]);
  FakeClock clock;
  Stats stats;
  Options o;
  o.BatchSize = 2;
  auto w = Writer::New(sink, o, stats, nullptr, &clock);
  ASSERT_TRUE(w);
  std::string want;
  for (int i = 0; i < 3; i++) {
    auto e = MakeEvent(i);
    e->dns_domain = "a\nb<\xff";
    want += event::ToJSON(*e) + "\n";
    (*w)->Enqueue(std::move(e));
  }
  (*w)->Start();
  (*w)->Stop();
  EXPECT_EQ(p.Drain(), want);
  EXPECT_EQ(stats.Sent.load(), 3u);
}

}  // namespace
}  // namespace output
