// CgroupResolver on an ordinary directory tree: the walk only reads
// directory entries and their inode numbers, as it does under the cgroup
// mount, so a temporary tree stands in for the hierarchy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "attrib/cgroup.h"

namespace attrib {
namespace {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw_cgtree_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/tree";
    fs::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  uint64_t Mk(const std::string& rel) {
    fs::create_directories(root_ + rel);
    struct stat st{};
    EXPECT_EQ(stat((root_ + rel).c_str(), &st), 0);
    return st.st_ino;
  }
  CgroupResolver::Options Opts() {
    CgroupResolver::Options o;
    o.Root = root_;
    o.Now = [this] { return now_; };
    return o;
  }
  std::string base_;  // removed whole at the end
  std::string root_;  // the walked tree, inside base_
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(100)};
};

TEST_F(TempTree, ResolvesPathsAndUnits) {
  const uint64_t svc = Mk("/system.slice/nginx.service");
  const uint64_t slice = Mk("/system.slice");
  const uint64_t deep = Mk("/user.slice/user-1000.slice/session-4.scope");
  fs::path file = root_ + "/system.slice/cgroup.procs";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  struct stat fst{};
  ASSERT_EQ(stat(file.c_str(), &fst), 0);
  struct stat rst{};
  ASSERT_EQ(stat(root_.c_str(), &rst), 0);

  CgroupResolver r(Opts());
  const auto* e = r.Resolve(svc);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, "/system.slice/nginx.service");
  EXPECT_EQ(e->unit, "nginx.service");
  ASSERT_NE(r.Resolve(deep), nullptr);
  EXPECT_EQ(r.Resolve(deep)->unit, "session-4.scope");
  ASSERT_NE(r.Resolve(slice), nullptr);
  EXPECT_EQ(r.Resolve(slice)->unit, "");
  ASSERT_NE(r.Resolve(rst.st_ino), nullptr);
  EXPECT_EQ(r.Resolve(rst.st_ino)->path, "/");
  // Files are no cgroups: the walk ends without it, having seen them all.
  EXPECT_EQ(r.Resolve(fst.st_ino), nullptr);
  EXPECT_FALSE(r.walking());
  EXPECT_EQ(r.walks(), 1u);
  EXPECT_EQ(r.size(), 6u);
}

TEST_F(TempTree, RecreatedCgroupGetsItsNewIdAndTheOldOneGoes) {
  const uint64_t first = Mk("/t.slice/fwtest-a.service");
  Mk("/t.slice/other.service");
  CgroupResolver r(Opts());
  ASSERT_NE(r.Resolve(first), nullptr);

  // Keep the old directory alive elsewhere so its inode number cannot be
  // handed to the new one.
  const std::string keep = base_ + "/keep";
  fs::rename(root_ + "/t.slice/fwtest-a.service", keep);
  const uint64_t second = Mk("/t.slice/fwtest-a.service");
  ASSERT_NE(first, second);

  // The walk that found the first id may still be under way and has the
  // old name recorded: it ends and a new one finds the new id.
  now_ += std::chrono::seconds(1);
  const auto* e = r.Resolve(second);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, "/t.slice/fwtest-a.service");
  // Once a walk has finished, the old id is gone.
  while (r.walking()) (void)r.Resolve(1);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(r.Resolve(first), nullptr);
  EXPECT_EQ(r.Resolve(second)->path, "/t.slice/fwtest-a.service");
}

TEST_F(TempTree, MissesWalkAtMostOncePerInterval) {
  CgroupResolver::Options o = Opts();
  o.MinWalkInterval = std::chrono::milliseconds(50);
  CgroupResolver r(o);
  EXPECT_EQ(r.Resolve(1), nullptr);
  EXPECT_EQ(r.walks(), 1u);
  const uint64_t late = Mk("/late.service");
  now_ += std::chrono::milliseconds(10);
  EXPECT_EQ(r.Resolve(late), nullptr);  // too soon after the last walk began
  EXPECT_FALSE(r.walking());
  now_ += std::chrono::milliseconds(50);
  ASSERT_NE(r.Resolve(late), nullptr);
  while (r.walking()) (void)r.Resolve(late + 1000);
  const size_t walks = r.walks();

  // An id that a whole walk did not find (a socket that outlived its
  // cgroup) starts no walk of its own until UnknownFor has passed.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(r.Resolve(1), nullptr);
  EXPECT_FALSE(r.walking());
  EXPECT_EQ(r.walks(), walks);
  now_ += o.UnknownFor;
  EXPECT_EQ(r.Resolve(1), nullptr);
  EXPECT_GT(r.walks(), walks);
}

TEST_F(TempTree, BoundedDirectoriesPerCall) {
  uint64_t last = 0;
  for (int i = 0; i < 10; i++) last = Mk("/d" + std::to_string(i) + "/leaf.service");
  CgroupResolver::Options o = Opts();
  o.MaxDirsPerCall = 2;
  CgroupResolver r(o);
  int calls = 1;
  const CgroupResolver::Entry* e = r.Resolve(last);
  for (; e == nullptr && calls < 30; calls++) {
    EXPECT_TRUE(r.walking());
    e = r.Resolve(last);
  }
  ASSERT_NE(e, nullptr);
  EXPECT_GT(calls, 1);
  // 21 directories, two per call.
  EXPECT_LE(calls, 11);
}

TEST_F(TempTree, BoundsEntriesAndDepth) {
  for (int i = 0; i < 20; i++) Mk("/s" + std::to_string(i) + ".service");
  const uint64_t deep = Mk("/a/b/c/d/e.service");
  CgroupResolver::Options o = Opts();
  o.MaxEntries = 8;
  CgroupResolver r(o);
  (void)r.Resolve(12345);
  EXPECT_LE(r.size(), 8u);

  CgroupResolver::Options o2 = Opts();
  o2.MaxDepth = 3;
  CgroupResolver shallow(o2);
  EXPECT_EQ(shallow.Resolve(deep), nullptr);
  o2.MaxDepth = 32;
  CgroupResolver full(o2);
  ASSERT_NE(full.Resolve(deep), nullptr);
  EXPECT_EQ(full.Resolve(deep)->unit, "e.service");
}

TEST(CgroupResolver, UnreadableRootResolvesNothing) {
  CgroupResolver::Options o;
  o.Root = "/nonexistent/fw-cgroup";
  o.MinWalkInterval = std::chrono::milliseconds(0);
  CgroupResolver r(o);
  EXPECT_EQ(r.Resolve(1), nullptr);
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace attrib
