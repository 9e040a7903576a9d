// The shared helpers: errors with codes, whole-file I/O, the wire cursor,
// ASCII folding and worker signal masks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/cursor.h"
#include "base/dynlib.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/result.h"
#include "base/thread.h"

namespace base {
namespace {

TEST(Error, CodeTravelsThroughWrapAndLeavesTextAlone) {
  const Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
  EXPECT_EQ(e.code, ENOENT);
  const Error w = Wrap("read config", e);
  EXPECT_EQ(w.text(), "read config: open /x: No such file or directory");
  EXPECT_EQ(w.code, ENOENT);
  EXPECT_EQ(Error("plain").code, 0);
  EXPECT_EQ(Wrap("ctx", Error("plain")).code, 0);
  // Equality is by text: an expected message matches the errno failure.
  EXPECT_EQ(w, Error("read config: open /x: No such file or directory"));
  EXPECT_FALSE(w == Error("read config"));
}

TEST(Error, RefusalReasonTravelsThroughWrapAndNeverPosesAsErrno) {
  enum class Why : uint8_t { kNone, kShort, kBadType = ENOENT };
  const Error r = Refusal("decoder: bad type", Why::kBadType);
  EXPECT_EQ(r.text(), "decoder: bad type");
  EXPECT_TRUE(r.Is(Why::kBadType));
  EXPECT_FALSE(r.Is(Why::kShort));
  // The same number as an errno value is not that errno.
  EXPECT_EQ(r.code, 0);
  const Error w = Wrap("read", r);
  EXPECT_TRUE(w.Is(Why::kBadType));
  EXPECT_EQ(w.text(), "read: decoder: bad type");
  // An errno failure has no reason.
  EXPECT_TRUE(ErrnoError("open /x", ENOENT).Is(Why::kNone));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw_base_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& p : made_) (void)::unlink(p.c_str());
    (void)::rmdir(dir_.c_str());
  }
  std::string Make(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(WriteAll(fd.get(), content).has_value());
    made_.push_back(p);
    return p;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

using ReadFileTest = TempDir;

TEST_F(ReadFileTest, ContentsLimitsAndErrors) {
  const std::string big(100000, 'x');  // larger than one read buffer
  const std::string p = Make("big", big);
  auto r = ReadFile(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, big);

  auto capped = ReadFile(p, ReadFileOptions{.MaxBytes = 10});
  ASSERT_TRUE(capped.has_value());
  EXPECT_GT(capped->size(), 10u);
  EXPECT_LT(capped->size(), big.size());

  EXPECT_EQ(*ReadFile(Make("empty", "")), "");

  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none: No such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": Is a directory");
  EXPECT_EQ(dir.error().code, EISDIR);

  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  made_.push_back(link);
  EXPECT_EQ(ReadFile(link)->size(), big.size());
  auto refused = ReadFile(link, ReadFileOptions{.NoFollow = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ELOOP);
}

TEST(WriteAll, PipeGetsEveryByteInOrder) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // More than a pipe holds, so the writer has to wait for the reader.
  std::string a(200000, 'a'), b = "-", c(70000, 'c');
  for (size_t i = 0; i < a.size(); i += 97) a[i] = static_cast<char>('0' + i % 10);
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  ASSERT_TRUE(WriteAll(wr.get(), a).has_value());
  std::string empty;
  iovec iov[4] = {{empty.data(), 0}, {a.data(), a.size()}, {b.data(), 1}, {c.data(), c.size()}};
  ASSERT_TRUE(WriteAllV(wr.get(), iov, 4).has_value());
  wr.reset();
  reader.join();
  EXPECT_EQ(got, a + a + b + c);
}

TEST(WriteAll, ErrorsCarryErrno) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  rd.reset();
  ScopedSignalBlock noPipeSignal({SIGPIPE});
  auto st = WriteAll(wr.get(), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: Broken pipe");
  EXPECT_EQ(st.error().code, EPIPE);
  char x = 'x';
  iovec iov{&x, 1};
  auto stv = WriteAllV(wr.get(), &iov, 1);
  ASSERT_FALSE(stv.has_value());
  EXPECT_EQ(stv.error().code, EPIPE);
  // Drain the SIGPIPEs the failed writes raised before the mask is restored.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

TEST(Cursor, BigEndianLoadsAndStickyFailure) {
  const uint8_t buf[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                         0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};
  Cursor c(buf);
  EXPECT_EQ(c.U8(), 0x01);
  EXPECT_EQ(c.U16(), 0x0203);
  EXPECT_EQ(c.U32(), 0x04050607u);
  EXPECT_EQ(c.U64(), 0x08090a0b0c0d0e0full);
  EXPECT_EQ(c.Offset(), 15u);
  EXPECT_EQ(c.Remaining(), 2u);
  EXPECT_TRUE(c.ok());
  // Two bytes left: a four-byte load fails and returns zero; nothing remains
  // after it, so later reads that would have fitted fail too.
  EXPECT_EQ(c.U32(), 0u);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.Remaining(), 0u);
  EXPECT_EQ(c.U8(), 0);
  EXPECT_EQ(c.Bytes(1), nullptr);
  c.Seek(0);
  EXPECT_FALSE(c.ok());
}

TEST(Cursor, SeekSkipBytesAndSub) {
  const uint8_t buf[] = {0xaa, 0xbb, 0x34, 0x12, 0x00, 0x00, 0x00, 0x01};
  Cursor c(buf, sizeof buf);
  c.Skip(2);
  EXPECT_EQ(c.HostU16(), 0x1234);  // host order, as netlink sends it
  c.Seek(1);
  EXPECT_EQ(c.U8(), 0xbb);
  const uint8_t* b = c.Bytes(2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[0], 0x34);
  Cursor sub = c.Sub(4);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.Remaining(), 0u);
  EXPECT_EQ(sub.U32(), 1u);
  EXPECT_FALSE(c.Sub(1).ok());
  EXPECT_FALSE(c.ok());

  Cursor end(buf);
  end.Seek(sizeof buf);  // one past the end: allowed, nothing left
  EXPECT_TRUE(end.ok());
  EXPECT_EQ(end.Remaining(), 0u);
  end.Seek(sizeof buf + 1);
  EXPECT_FALSE(end.ok());

  Cursor empty;
  EXPECT_EQ(empty.Remaining(), 0u);
  empty.Skip(0);
  EXPECT_TRUE(empty.ok());
  empty.Skip(1);
  EXPECT_FALSE(empty.ok());

  // Optional padding: skipping past the end stops there and is no failure.
  Cursor pad(buf, 3);
  pad.SkipUpTo(2);
  EXPECT_EQ(pad.Offset(), 2u);
  pad.SkipUpTo(3);
  EXPECT_TRUE(pad.ok());
  EXPECT_EQ(pad.Remaining(), 0u);
  EXPECT_EQ(pad.U8(), 0);
  EXPECT_FALSE(pad.ok());
}

TEST(Ascii, FoldsLettersOnly) {
  EXPECT_TRUE(EqualFold("TCP", "tcp"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("tcp", "tcp "));
  EXPECT_FALSE(EqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit
  EXPECT_FALSE(EqualFold("\xc9", "\xe9"));  // no folding above 127
  EXPECT_EQ(ToLowerCopy("MiXeD-09@[Z]\xc9"), "mixed-09@[z]\xc9");
  EXPECT_EQ(std::string(kHexDigits), "0123456789abcdef");
}

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(StartWorker, WorkerBlocksStopAndReloadCallerKeepsItsMask) {
  ASSERT_FALSE(Blocked(SIGTERM));
  bool intr = false, term = false, hup = false, pipe = true;
  StartWorker([&] {
    intr = Blocked(SIGINT);
    term = Blocked(SIGTERM);
    hup = Blocked(SIGHUP);
    pipe = Blocked(SIGPIPE);
  }).join();
  EXPECT_TRUE(intr && term && hup);
  EXPECT_FALSE(pipe);
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGHUP));
  {
    ScopedSignalBlock block({SIGPIPE});
    EXPECT_TRUE(Blocked(SIGPIPE));
    EXPECT_FALSE(Blocked(SIGINT));
  }
  EXPECT_FALSE(Blocked(SIGPIPE));
}

// A missing library and a missing function both come back as the loader's
// message naming what was missing; a found function is callable.
TEST(OpenLibrary, LoaderErrorsNameWhatIsMissingAndFunctionsWork) {
  auto none = OpenLibrary("libfw-no-such-library.so.9", [](void*) { return true; });
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("libfw-no-such-library.so.9"), std::string::npos)
      << none.error().text();

  int (*fn)(const char*) = nullptr;
  auto absent = OpenLibrary("libc.so.6", [&fn](void* l) {
    return LoadSymbol(l, "fw_no_such_function", fn);
  });
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().text().find("fw_no_such_function"), std::string::npos)
      << absent.error().text();
  EXPECT_EQ(fn, nullptr);

  auto libc = OpenLibrary("libc.so.6", [&fn](void* l) { return LoadSymbol(l, "atoi", fn); });
  ASSERT_TRUE(libc) << libc.error().text();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("42"), 42);
}

}  // namespace
}  // namespace base

// Every byte and the length count, at each length where the hash reads its
// words differently (none, three bytes, overlapping halves, whole blocks and
// a tail): a byte left out would let names that differ only there share a
// hash, whatever the seed.
TEST(HashBytes, EveryByteLengthAndSeedCount) {
  const uint64_t seed = base::ProcessSeed();
  EXPECT_EQ(seed, base::ProcessSeed());
  std::string text;
  for (size_t n = 0; n <= 40; n++) {
    SCOPED_TRACE(n);
    const uint64_t h = base::HashBytes(text, seed);
    EXPECT_EQ(h, base::HashBytes(std::string(text), seed));
    EXPECT_NE(h, base::HashBytes(text, seed + 1));
    for (size_t i = 0; i < n; i++) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_NE(h, base::HashBytes(changed, seed)) << "byte " << i;
    }
    // A zero byte more is another text.
    EXPECT_NE(h, base::HashBytes(text + '\0', seed));
    text += static_cast<char>('a' + n % 26);
  }
}
