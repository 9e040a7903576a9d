// The spool directory: file form, size accounting, eviction, replay and the
// counters they move, on a real directory with a recording sink.
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "output/fakes.h"
#include "output/spool.h"

namespace output {
namespace {

namespace fs = std::filesystem;
using namespace output::testing;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Every entry of a directory, dot-files included.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

int64_t Allocated(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return allocatedBytes(st);
}

// A mount namespace of the calling process's own, whose mounts reach no one
// else.
bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `body` in a forked child and takes its verdict: the child prints its
// own failures, and its exit codes 77 (no private mount namespace) and 78
// (cannot become an unprivileged user) skip the test.
void InChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

class OutputSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-output-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root / "spool";
  }
  void TearDown() override {
    writer.reset();
    fs::remove_all(root);
  }

  void Make(Options o, std::shared_ptr<Sink> s = nullptr, Stats* st = nullptr) {
    writer.reset();
    auto w = Writer::New(s ? s : sink, std::move(o), st ? *st : stats,
                         [this](const base::Error& e) {
                           std::lock_guard<std::mutex> lk(errMu);
                           errors.push_back(e.text());
                         },
                         &clock);
    ASSERT_TRUE(w);
    writer = std::move(*w);
  }
  Options Opts(int64_t batch, int64_t maxBytes = int64_t{1} << 30) {
    Options o;
    o.BatchSize = batch;
    o.BatchInterval = 5s;
    o.QueueSize = 1000;
    o.SpoolDir = dir.string();
    o.SpoolMaxBytes = maxBytes;
    return o;
  }
  // Blocks as small as this file system's allocation unit, so that the
  // eviction arithmetic is the one the limit test assumes.
  bool FourKiBlocks() {
    fs::create_directories(dir);
    WriteFile(root / "probe", "x");
    return Allocated(root / "probe") == 4096;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lk(errMu);
    return errors;
  }
  void Replay() {
    clock.Advance(15s);
    Settle(clock);
  }

  fs::path root, dir;
  FakeClock clock;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  Stats stats;
  std::mutex errMu;
  std::vector<std::string> errors;
  std::unique_ptr<Writer> writer;
};

TEST(OutputSpoolNames, FormAndCount) {
  struct Case {
    const char* name;
    bool spool;
    uint64_t count;
    const char* id = "";
  } kCases[] = {
      {"1700000000000000000-42.json", true, 42},
      {"100-5.json", true, 5},
      {"0-0.json", true, 0},
      {"100-18446744073709551615.json", true, 18446744073709551615u},
      {"100-18446744073709551616.json", true, 0},  // count does not fit
      {"1700000000000000000.json", false, 0},
      {"100-5.json.bak", false, 0},
      {"x100-5.json", false, 0},
      {"100-5.JSON", false, 0},
      {"-5.json", false, 0},
      {"100-.json", false, 0},
      {"100--5.json", false, 0},
      {"100-+5.json", false, 0},
      {"notes.txt", false, 0},
      {"", false, 0},
      // Kept with a batch id between the count and ".json".
      {"100-5.host_a-00000000000000ff-7.json", true, 5, "host_a-00000000000000ff-7"},
      {"100-5.a.json", true, 5, "a"},
      {"100-5..json", false, 0},
      {"100-5.a b.json", false, 0},
      {"100-5.a/b.json", false, 0},
      {"100-5.a.json.bak", false, 0},
      {"100-5.a.JSON", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSpoolName(c.name), c.spool);
    EXPECT_EQ(countFromName(c.name), c.count);
    EXPECT_EQ(idFromName(c.name), c.id);
  }
}

TEST(OutputSpoolNames, NeedRoundsToWholeBlocksAndSizeIsAllocated) {
  EXPECT_EQ(spoolNeed(0), 0);
  EXPECT_EQ(spoolNeed(1), 4096);
  EXPECT_EQ(spoolNeed(4096), 4096);
  EXPECT_EQ(spoolNeed(4097), 8192);
  struct stat st {};
  st.st_size = 100;
  st.st_blocks = 8;
  EXPECT_EQ(allocatedBytes(st), 4096);
  st.st_size = 10000;  // sparse: longer than its blocks
  st.st_blocks = 0;
  EXPECT_EQ(allocatedBytes(st), 10000);
}

// A refused batch creates the directory with its parents (0700) and one file
// (0600) named after the Unix time and the count, holding the refused body.
// The refusal marks the destination down, so the next full batch goes
// straight to the spool without being offered to it.
TEST_F(OutputSpoolTest, RefusedBatchBecomesOneCompleteFile) {
  dir = root / "a" / "b" / "spool";
  Make(Opts(3));
  writer->Start();
  sink->refuse = true;
  for (int i = 0; i < 6; i++) writer->Enqueue(MakeEvent(i));  // two batches, same nanosecond
  Settle(clock);

  for (const fs::path& d : {root / "a", root / "a" / "b", dir}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  const int64_t ns = clock.UnixNanos();
  const std::string first = std::to_string(ns) + "-3.json";
  const std::string second = std::to_string(ns + 1) + "-3.json";  // never overwrites
  EXPECT_EQ(Entries(dir), (std::set<std::string>{first, second}));
  auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, BodyOf(0, 2));
  EXPECT_EQ(ReadFile(dir / first), BodyOf(0, 2));
  EXPECT_EQ(ReadFile(dir / second), BodyOf(3, 5));
  struct stat st;
  ASSERT_EQ(::stat((dir / first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(stats.Spooled.load(), 6u);
  EXPECT_EQ(stats.DroppedSpool.load(), 0u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 1u);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"deliver to fake: status 503"}));
}

TEST_F(OutputSpoolTest, UncreatableDirectoryDropsAndReports) {
  WriteFile(root / "file", "not a directory");
  dir = root / "file" / "spool";
  Make(Opts(3));
  writer->Start();
  sink->refuse = true;
  for (int i = 0; i < 3; i++) writer->Enqueue(MakeEvent(i));
  writer->Stop();
  EXPECT_EQ(stats.DroppedSpool.load(), 3u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1], "create spool dir: mkdir " + (root / "file").string() + ": Not a directory");
}

// Eviction removes the oldest files first, only as many as the new body
// needs; their counts go to DroppedSpool and lower Spooled only when Spooled
// can cover them (files of an earlier run never raised it).
TEST_F(OutputSpoolTest, EvictsOldestFilesOnlyAsFarAsNeeded) {
  if (!FourKiBlocks()) GTEST_SKIP() << "file system does not allocate in 4 KiB blocks";
  WriteFile(dir / "1600000000000000000-5.json", "[old-a]");
  WriteFile(dir / "1600000000000000001-7.json", "[old-b]");
  Make(Opts(1, 8192));
  writer->Start();  // finds 8192 bytes in use
  sink->refuse = true;

  writer->Enqueue(MakeEvent(1));
  Settle(clock);
  const std::string mine1 = std::to_string(clock.UnixNanos()) + "-1.json";
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"1600000000000000001-7.json", mine1}));
  EXPECT_EQ(stats.DroppedSpool.load(), 5u);
  EXPECT_EQ(stats.Spooled.load(), 1u);

  clock.Advance(1ms);  // no flush or replay tick yet
  writer->Enqueue(MakeEvent(2));
  Settle(clock);
  const std::string mine2 = std::to_string(clock.UnixNanos()) + "-1.json";
  EXPECT_EQ(Entries(dir), (std::set<std::string>{mine1, mine2}));
  EXPECT_EQ(stats.DroppedSpool.load(), 12u);
  EXPECT_EQ(stats.Spooled.load(), 2u);

  // The next eviction takes one of this run's own files, which Spooled counted.
  writer->Enqueue(MakeEvent(3));
  Settle(clock);
  EXPECT_EQ(Entries(dir).count(mine1), 0u);
  EXPECT_EQ(stats.DroppedSpool.load(), 13u);
  EXPECT_EQ(stats.Spooled.load(), 2u);

  // A body larger than the whole limit is dropped without evicting anything.
  const auto before = Entries(dir);
  writer->Enqueue(MakeEvent(std::string(9000, 'x')));
  Settle(clock);
  EXPECT_EQ(Entries(dir), before);
  EXPECT_EQ(stats.DroppedSpool.load(), 14u);
  EXPECT_EQ(stats.Spooled.load(), 2u);
  // The one refusal; the batches after it went straight to the spool, and
  // no room is not reported.
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(sink->calls().size(), 1u);
}

TEST_F(OutputSpoolTest, ReplaySendsOldestFirstAndStopsAtFirstRefusal) {
  fs::create_directories(dir);
  WriteFile(dir / "200-7.json", "[second]");
  WriteFile(dir / "100-5.json", "[first]");
  Make(Opts(10));
  writer->Start();
  // The gauges start from what an earlier run left.
  EXPECT_EQ(stats.SpoolFiles.load(), 2u);
  EXPECT_GT(stats.SpoolBytes.load(), 0u);
  EXPECT_EQ(stats.SpoolOldestUnixNanos.load(), 100);

  sink->refuse = true;
  Replay();
  Replay();
  auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 2u);  // one try per pass, always the oldest
  EXPECT_EQ(calls[0].body, "[first]");
  EXPECT_EQ(calls[1].body, "[first]");
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"100-5.json", "200-7.json"}));
  EXPECT_EQ(stats.DeliveryErrors.load(), 0u);
  // Refused replays count as failed attempts by cause all the same.
  EXPECT_EQ(stats.DeliveryFailures[size_t(FailureCause::kHTTP5xx)].load(), 2u);
  EXPECT_EQ(stats.LastDeliveryUnixNanos.load(), 0);
  EXPECT_TRUE(Errors().empty());

  sink->refuse = false;
  Replay();
  EXPECT_EQ(sink->accepted(), (std::vector<std::string>{"[first]", "[second]"}));
  EXPECT_TRUE(Entries(dir).empty());
  EXPECT_EQ(stats.Sent.load(), 12u);
  EXPECT_EQ(stats.Spooled.load(), 0u);  // never below zero
  EXPECT_EQ(stats.DroppedSpool.load(), 0u);
  EXPECT_EQ(stats.SpoolFiles.load(), 0u);
  EXPECT_EQ(stats.SpoolBytes.load(), 0u);
  EXPECT_EQ(stats.SpoolOldestUnixNanos.load(), 0);
  EXPECT_EQ(stats.LastDeliveryUnixNanos.load(), clock.UnixNanos());
}

// The budget of one pass (one flush period) is tested before each file.
TEST_F(OutputSpoolTest, ReplayPassEndsWhenItsTimeBudgetIsSpent) {
  fs::create_directories(dir);
  for (const char* n : {"100-1.json", "200-1.json", "300-1.json"}) WriteFile(dir / n, n);
  Make(Opts(10));
  writer->Start();
  sink->onDeliver = [this] { clock.Advance(3s); };
  clock.Advance(15s);
  Settle(clock);
  EXPECT_EQ(sink->accepted(), (std::vector<std::string>{"100-1.json", "200-1.json"}));
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"300-1.json"}));
  clock.Advance(9s);  // the next replay tick, 15 s after the first
  Settle(clock);
  EXPECT_TRUE(Entries(dir).empty());
  EXPECT_EQ(stats.Sent.load(), 3u);
}

// A refused replay sets the destination down, so partial batches are held back.
TEST_F(OutputSpoolTest, RefusedReplayStartsHoldBackAndAcceptedReplayEndsIt) {
  fs::create_directories(dir);
  WriteFile(dir / "100-1.json", "[old]");
  Make(Opts(10));
  writer->Start();
  sink->refuse = true;
  Replay();  // ticks at 5, 10 (nothing batched) and the replay at 15: refused
  writer->Enqueue(MakeEvent(1));
  clock.Advance(5s);
  Settle(clock);
  EXPECT_EQ(sink->calls().size(), 1u);  // the batch is held back

  sink->refuse = false;
  clock.Advance(10s);  // tick at 30 still held; the replay at 30 is accepted
  Settle(clock);
  EXPECT_EQ(sink->accepted(), (std::vector<std::string>{"[old]"}));
  clock.Advance(5s);
  Settle(clock);
  EXPECT_EQ(sink->accepted().size(), 2u);
}

// While down, fresh batches are not offered to the sink; when the spool
// could not keep them, replay has nothing to probe with, so the next fresh
// batch probes instead of every batch being dropped for good.
TEST_F(OutputSpoolTest, DownWithNothingSpooledLetsTheNextBatchProbe) {
  Make(Opts(1, /*maxBytes=*/0));  // no batch fits
  writer->Start();
  sink->refuse = true;
  writer->Enqueue(MakeEvent(1));
  Settle(clock);
  writer->Enqueue(MakeEvent(2));  // down: straight to the spool, which drops it
  Settle(clock);
  EXPECT_EQ(sink->calls().size(), 1u);
  EXPECT_EQ(stats.DroppedSpool.load(), 2u);

  sink->refuse = false;
  Replay();  // nothing to replay
  writer->Enqueue(MakeEvent(3));
  Settle(clock);
  ASSERT_EQ(sink->calls().size(), 2u);
  EXPECT_EQ(IdsOf(sink->accepted().at(0)), (std::vector<std::string>{"3"}));
  EXPECT_EQ(stats.Sent.load(), 1u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 1u);
}

// The final drain offers batches to the sink until its deadline, then spools
// the rest, and aborts the sink when a delivery is still waiting then.
TEST_F(OutputSpoolTest, DrainSpoolsWhatItCannotDeliverByItsDeadline) {
  Options o = Opts(2);
  o.DrainTimeout = 30s;
  Make(o);
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  sink->onDeliver = [&] {
    if (calls.fetch_add(1) == 0) {
      while (!release) std::this_thread::sleep_for(100us);
    }
  };
  writer->Start();
  for (int i = 0; i < 2; i++) writer->Enqueue(MakeEvent(i));
  while (calls.load() == 0) std::this_thread::sleep_for(100us);  // delivery waiting
  for (int i = 2; i < 7; i++) writer->Enqueue(MakeEvent(i));

  const uint64_t waits = clock.idleWaits();
  std::thread stopper([&] { writer->Stop(); });
  while (clock.idleWaits() == waits) std::this_thread::sleep_for(100us);  // Stop is waiting
  clock.Advance(30s);
  while (!sink->aborted) std::this_thread::sleep_for(100us);
  release = true;
  stopper.join();

  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(stats.Sent.load(), 2u);
  EXPECT_EQ(stats.Spooled.load(), 5u);
  std::vector<std::string> ids;
  for (const auto& name : Entries(dir)) {
    for (const auto& id : IdsOf(ReadFile(dir / name))) ids.push_back(id);
  }
  EXPECT_EQ(ids, Range(2, 6));
}

// Entries that are not spool files are left alone; the only ones removed are
// the writer's own temporary files that a crash left, swept at start.
// A file refused for good moves to the quarantine subdirectory, counted and
// reported, and replay goes on with the next one; it is never sent again.
TEST_F(OutputSpoolTest, FileRefusedForGoodIsQuarantinedAndReplayGoesOn) {
  fs::create_directories(dir);
  WriteFile(dir / "100-1.json", "[a]");
  WriteFile(dir / "200-2.json", "[bad]");
  WriteFile(dir / "300-3.json", "[c]");
  sink->refuseForGood = "[bad]";
  Make(Opts(10));
  writer->Start();
  Replay();
  EXPECT_EQ(sink->accepted(), (std::vector<std::string>{"[a]", "[c]"}));
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"quarantine"}));
  EXPECT_EQ(Entries(dir / "quarantine"), (std::set<std::string>{"200-2.json"}));
  EXPECT_EQ(ReadFile(dir / "quarantine" / "200-2.json"), "[bad]");
  EXPECT_EQ(stats.Quarantined.load(), 2u);
  EXPECT_EQ(stats.Sent.load(), 4u);
  EXPECT_EQ(stats.DroppedSpool.load(), 0u);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"quarantine spool file " +
                                                (dir / "quarantine" / "200-2.json").string() +
                                                ": deliver to fake: status 400"}));
  Replay();
  EXPECT_EQ(sink->calls().size(), 3u);

  // The destination answered, so it is not down: a partial batch leaves on
  // the next tick.
  writer->Enqueue(MakeEvent(1));
  clock.Advance(5s);
  Settle(clock);
  EXPECT_EQ(sink->accepted().size(), 3u);
}

// The quarantine is held to the spool's size limit: its oldest files go
// first, counted as dropped.
TEST_F(OutputSpoolTest, QuarantineKeepsWithinTheSizeLimit) {
  if (!FourKiBlocks()) GTEST_SKIP() << "file system does not allocate in 4 KiB blocks";
  fs::create_directories(dir / "quarantine");
  WriteFile(dir / "quarantine" / "150-4.json", "[q1]");
  WriteFile(dir / "quarantine" / "160-5.json", "[q2]");
  WriteFile(dir / "200-2.json", "[bad]");
  sink->refuseForGood = "[bad]";
  Make(Opts(10, 8192));
  writer->Start();
  Replay();
  EXPECT_EQ(Entries(dir / "quarantine"), (std::set<std::string>{"160-5.json", "200-2.json"}));
  EXPECT_EQ(stats.DroppedSpool.load(), 4u);
  EXPECT_EQ(stats.Quarantined.load(), 2u);
}

// The start-up check creates the directory like the spool would and fails
// clearly where it cannot.
TEST_F(OutputSpoolTest, CheckSpoolDirCreatesOrSaysWhy) {
  WriteFile(root / "file", "not a directory");
  struct Case {
    std::string dir;
    std::string err;  // empty: passes
  } kCases[] = {
      {"", ""},
      {(root / "x" / "spool").string(), ""},
      {(root / "file" / "spool").string(),
       "create spool dir: mkdir " + (root / "file").string() + ": Not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    auto st = CheckSpoolDir(c.dir);
    EXPECT_EQ(st ? "" : st.error().text(), c.err);
    if (!c.dir.empty() && c.err.empty()) {
      struct stat sb;
      ASSERT_EQ(::stat(c.dir.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0700u);
      EXPECT_TRUE(Entries(c.dir).empty());
    }
  }
}

// On a read-only spool the start-up check says so, and a replayed file that
// cannot be deleted is reported once and never sent again. Runs in a child
// with its own mount namespace.
TEST_F(OutputSpoolTest, ReadOnlySpoolIsReportedAndAFileIsNeverResent) {
  InChild([&] {
    if (!PrivateMounts() ||
        ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      ::_exit(77);
    }
    fs::create_directories(dir);
    WriteFile(dir / "100-2.json", "[x]");
    if (::mount("tmpfs", root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    auto st = CheckSpoolDir(dir.string());
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().text(),
                "spool dir \"" + dir.string() + "\" is not writable: Read-only file system");
    }
    Make(Opts(10));
    writer->Start();
    Replay();
    Replay();
    EXPECT_EQ(sink->accepted(), (std::vector<std::string>{"[x]"}));
    EXPECT_EQ(stats.Sent.load(), 2u);
    EXPECT_EQ(Errors(), (std::vector<std::string>{"remove spool file: remove " +
                                                  (dir / "100-2.json").string() +
                                                  ": Read-only file system"}));
    writer.reset();
  });
}

TEST_F(OutputSpoolTest, ForeignEntriesAreNeverCountedSentOrRemoved) {
  if (!FourKiBlocks()) GTEST_SKIP() << "file system does not allocate in 4 KiB blocks";
  WriteFile(dir / "notes.txt", std::string(64 * 1024, 'n'));
  WriteFile(dir / "100-5.json.bak", "[bak]");
  WriteFile(dir / ".tmp-1-1", "[tmp]");  // left by a crash
  WriteFile(dir / ".tmp-1-x", "[tmp?]");
  WriteFile(dir / ".tmp-1-1.json", "[tmp?]");
  fs::create_directory(dir / ".tmp-2-2");
  fs::create_directory(dir / "300-1.json");
  WriteFile(root / "target", "[linked]");
  fs::create_symlink(root / "target", dir / "400-2.json");
  WriteFile(dir / "1600000000000000000-1.json", "[real]");
  const auto foreign = std::set<std::string>{"notes.txt",  "100-5.json.bak", ".tmp-1-x",
                                             ".tmp-1-1.json", ".tmp-2-2",  "300-1.json",
                                             "400-2.json"};

  // Only the one spool file counts: a new 4 KiB file fits beside it without eviction.
  Make(Opts(1, 8192));
  writer->Start();
  sink->refuse = true;
  writer->Enqueue(MakeEvent(1));
  Settle(clock);
  EXPECT_EQ(stats.DroppedSpool.load(), 0u);
  EXPECT_EQ(Entries(dir).count("1600000000000000000-1.json"), 1u);

  sink->refuse = false;
  Replay();
  auto acc = sink->accepted();
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc[0], "[real]");  // the older name goes first
  auto left = Entries(dir);
  EXPECT_EQ(left, foreign);
  EXPECT_EQ(ReadFile(root / "target"), "[linked]");
}

// Files left by an earlier run are measured at start and replayed; the new
// run's Spooled starts at 0 and is not lowered for them.
TEST_F(OutputSpoolTest, FilesSurviveARestart) {
  {
    Stats first;
    Make(Opts(2), sink, &first);
    writer->Start();
    sink->refuse = true;
    for (int i = 0; i < 5; i++) writer->Enqueue(MakeEvent(i));
    writer->Stop();  // two full batches and the last one, all refused
    EXPECT_EQ(first.Spooled.load(), 5u);
    EXPECT_EQ(Entries(dir).size(), 3u);
  }
  auto second = std::make_shared<FakeSink>();
  Make(Opts(2), second);
  writer->Start();
  Replay();
  std::vector<std::string> ids;
  for (auto& b : second->accepted()) {
    for (auto& id : IdsOf(b)) ids.push_back(id);
  }
  EXPECT_EQ(ids, Range(0, 4));
  EXPECT_EQ(stats.Sent.load(), 5u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  EXPECT_TRUE(Entries(dir).empty());
}

// Kernels before 6.10 refuse to link a file by its descriptor (linkat with
// AT_EMPTY_PATH) without CAP_DAC_READ_SEARCH, with ENOENT; newer ones allow it
// to the process that opened the file. This filter gives the calling thread,
// and the threads it starts, the older kernels' answer. False where it cannot
// be installed.
bool RefuseLinkByDescriptor() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),  // flags, low half
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// The packaged service: an unprivileged user without capabilities, where
// /proc/self/fd is not to be had. The start-up check passes, and then every
// refused batch must still be spooled whole, under its spool name, with no
// temporary file left, and replayed. Runs in a child with its own mount
// namespace, /proc covered by an empty tmpfs.
TEST_F(OutputSpoolTest, UnprivilegedWithoutProcSpoolsAndReplays) {
  constexpr uid_t kNobody = 65534;
  InChild([&] {
    if (!PrivateMounts() ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0 ||
        ::chown(root.c_str(), kNobody, kNobody) != 0) {
      ::_exit(77);
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || !RefuseLinkByDescriptor()) {
      ::_exit(78);
    }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    EXPECT_EQ(::syscall(SYS_capget, &hdr, caps), 0);
    EXPECT_EQ(caps[0].effective | caps[1].effective | caps[0].permitted | caps[1].permitted, 0u);
    EXPECT_NE(::access("/proc/self/fd", F_OK), 0);

    auto st = CheckSpoolDir(dir.string());
    EXPECT_TRUE(st) << st.error().text();
    Make(Opts(2));
    writer->Start();
    sink->refuse = true;
    for (int i = 0; i < 6; i++) writer->Enqueue(MakeEvent(i));
    Settle(clock);
    // The first refusal, and nothing from the spool.
    EXPECT_EQ(Errors(), std::vector<std::string>{"deliver to fake: status 503"});
    EXPECT_EQ(stats.Spooled.load(), 6u);
    EXPECT_EQ(stats.DroppedSpool.load(), 0u);
    const auto names = Entries(dir);
    EXPECT_EQ(names.size(), 3u);
    for (const std::string& n : names) {
      EXPECT_TRUE(isSpoolName(n)) << n;
      struct stat sb;
      EXPECT_EQ(::stat((dir / n).c_str(), &sb), 0);
      EXPECT_EQ(sb.st_uid, kNobody);
      EXPECT_EQ(sb.st_mode & 07777, 0600u);
    }
    if (names.size() == 3) {
      EXPECT_EQ(ReadFile(dir / *names.begin()), BodyOf(0, 1));
    }

    sink->refuse = false;
    Replay();
    std::vector<std::string> ids;
    for (auto& b : sink->accepted()) {
      for (auto& id : IdsOf(b)) ids.push_back(id);
    }
    EXPECT_EQ(ids, Range(0, 5));
    EXPECT_TRUE(Entries(dir).empty());
    writer.reset();
  });
}

// A full disk: the write fails, is reported and counted, and leaves neither a
// partial file under a spool name nor a temporary file. Runs in a child with
// its own mount namespace so that the small tmpfs is nobody else's business.
TEST_F(OutputSpoolTest, FullDiskLeavesNothingBehind) {
  InChild([&] {
    if (!PrivateMounts() ||
        ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      ::_exit(77);
    }
    WriteFile(root / "filler", std::string(44 * 1024, 'f'));
    Make(Opts(1));
    writer->Start();
    sink->refuse = true;
    writer->Enqueue(MakeEvent(std::string(40 * 1024, 'x')));
    Settle(clock);
    EXPECT_TRUE(Entries(dir).empty()) << *Entries(dir).begin();
    EXPECT_EQ(stats.DroppedSpool.load(), 1u);
    EXPECT_EQ(stats.Spooled.load(), 0u);
    auto errs = Errors();
    EXPECT_EQ(errs.size(), 2u);
    if (errs.size() == 2) {
      EXPECT_EQ(errs[1].rfind("write spool file: write " + dir.string() + "/", 0), 0u) << errs[1];
      EXPECT_NE(errs[1].find("-1.json: No space left on device"), std::string::npos) << errs[1];
    }
    // A batch that fits is still spooled afterwards.
    writer->Enqueue(MakeEvent(1));
    Settle(clock);
    EXPECT_EQ(Entries(dir).size(), 1u);
    EXPECT_EQ(stats.Spooled.load(), 1u);
    writer.reset();
  });
}

}  // namespace
}  // namespace output

namespace output {
namespace {

// With batch ids, a refused batch keeps its id in its file's name, and every
// later attempt of it (replay, and replay by the next run) carries the id of
// the first; a file of an earlier run without one gets an id from its name,
// the same at each replay.
TEST_F(OutputSpoolTest, BatchIDsSurviveSpoolReplayAndRestart) {
  Options o = Opts(2);
  o.BatchIDHost = "host-a.example";
  fs::create_directories(dir);
  const std::string old = "1600000000000000000-2.json";
  WriteFile(dir / old, BodyOf(100, 101));
  Make(o);
  writer->Start();
  sink->refuse = true;
  for (int i = 0; i < 4; i++) writer->Enqueue(MakeEvent(i));
  Settle(clock);
  Replay();  // refused again: the old file first, and the pass ends
  writer->Stop();

  std::vector<std::string> names;
  for (const auto& n : Entries(dir)) names.push_back(n);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], old);
  const auto calls = sink->calls();
  ASSERT_GE(calls.size(), 2u);
  // The first batch was offered before the collector was known down; the
  // second went to the spool straight away, with an id of its own.
  const std::string first = calls[0].id;
  EXPECT_TRUE(first.starts_with("host_a.example-")) << first;
  EXPECT_EQ(names[1].substr(names[1].find('.') + 1), first + ".json");
  const std::string second(idFromName(names[2]));
  EXPECT_NE(second, first);
  EXPECT_TRUE(second.starts_with("host_a.example-")) << second;
  EXPECT_EQ(calls[1].id, "host_a.example-spool-1600000000000000000-2");

  // The next run replays all three with the same ids, oldest first.
  sink->refuse = false;
  Make(o);
  writer->Start();
  Replay();
  writer->Stop();
  std::vector<std::string> replayed;
  for (const auto& c : sink->calls()) {
    if (c.accepted) replayed.push_back(c.id);
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"host_a.example-spool-1600000000000000000-2",
                                                first, second}));
  EXPECT_TRUE(Entries(dir).empty() || Entries(dir) == std::set<std::string>{"quarantine"});
}

// Without batch ids nothing changes: no id reaches the sink, names keep the
// plain form.
TEST_F(OutputSpoolTest, WithoutBatchIDsNamesAndDeliveriesStayPlain) {
  Make(Opts(2));
  writer->Start();
  sink->refuse = true;
  for (int i = 0; i < 4; i++) writer->Enqueue(MakeEvent(i));
  Settle(clock);
  sink->refuse = false;
  Replay();
  writer->Stop();
  for (const auto& c : sink->calls()) EXPECT_EQ(c.id, "");
  EXPECT_EQ(stats.Sent.load(), 4u);
}

// A refusal with Retry-After holds fresh batches and replay back for that
// long (capped), then delivery resumes; the pause is counted.
TEST_F(OutputSpoolTest, RetryAfterHoldsDeliveriesBackForItsLength) {
  Options o = Opts(1);
  o.MaxRetryAfter = 60s;
  Make(o);
  writer->Start();
  sink->refuse = true;
  sink->retryAfterNanos = std::chrono::nanoseconds(40s).count();
  writer->Enqueue(MakeEvent(0));
  Settle(clock);
  ASSERT_EQ(sink->calls().size(), 1u);
  EXPECT_EQ(stats.RetryAfterPauses.load(), 1u);

  sink->refuse = false;
  sink->retryAfterNanos = 0;
  Replay();  // 15 s: inside the pause, nothing is offered
  Replay();  // 30 s
  EXPECT_EQ(sink->calls().size(), 1u);
  Replay();  // 45 s: past it
  EXPECT_EQ(sink->calls().size(), 2u);
  EXPECT_EQ(stats.Sent.load(), 1u);

  // A huge Retry-After is capped.
  sink->refuse = true;
  sink->retryAfterNanos = std::chrono::nanoseconds(std::chrono::hours(24)).count();
  writer->Enqueue(MakeEvent(1));
  Settle(clock);
  sink->refuse = false;
  sink->retryAfterNanos = 0;
  for (int i = 0; i < 5; i++) Replay();  // 75 s
  writer->Stop();
  EXPECT_EQ(stats.Sent.load(), 2u);
  EXPECT_EQ(stats.RetryAfterPauses.load(), 2u);
}

}  // namespace
}  // namespace output
