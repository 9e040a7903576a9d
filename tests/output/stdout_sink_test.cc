// The stdout sink and the batch it prints: one element per line, byte for
// byte, whether the batch comes fresh from the writer or back from the spool;
// nothing written for a stored body that is not a JSON array; write failures
// reported.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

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

// A batch is at every moment the compact array of what was added, and each
// element is exactly the event's own encoding.
TEST(OutputBatch, BodyIsTheArrayOfTheElements) {
  Batch b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.body(), "[]");
  std::vector<std::string> want;
  for (int i = 0; i < 3; i++) {
    auto e = MakeEvent(i);
    e->dns_domain = i == 1 ? "a,b]\"[" : "";
    want.push_back(event::ToJSON(*e));
    b.Add(*e);
    std::string array = "[";
    for (size_t k = 0; k < want.size(); k++) array += (k ? "," : "") + want[k];
    EXPECT_EQ(b.body(), array + "]");
  }
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(b.element(i), want[i]) << i;
  b.Clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.body(), "[]");
}

// A fresh batch is printed from its elements, a stored body after splitting;
// both give the same lines. Batches with more lines than one writev takes
// still come out whole and in order.
TEST(OutputStdoutSink, FreshAndStoredBatchesPrintTheSameLines) {
  for (int events : {1, 3, 511, 512, 513, 1500}) {
    SCOPED_TRACE(events);
    Batch b;
    std::string want;
    for (int i = 0; i < events; i++) {
      auto e = MakeEvent(i);
      b.Add(*e);
      want += event::ToJSON(*e) + "\n";
    }
    for (bool stored : {false, true}) {
      SCOPED_TRACE(stored ? "stored" : "fresh");
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      std::string got;
      std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
      });
      {
        StdoutSink sink(fds[1]);
        EXPECT_TRUE(stored ? sink.Deliver(std::string(b.body())) : sink.DeliverBatch(b));
      }
      ::close(fds[1]);
      reader.join();
      ::close(fds[0]);
      EXPECT_EQ(got, want);
    }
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
