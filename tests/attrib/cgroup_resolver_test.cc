// CgroupResolver on an ordinary directory tree: the walk only reads
// directory entries and their inode numbers, as it does under the cgroup
// mount, so a temporary tree stands in for the hierarchy.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One linux_dirent64 record: inode, offset, length, type, then the name
// with its NUL, padded to 8 bytes. `reclen` replaces the length field when
// set (the bytes stay as they are).
std::vector<uint8_t> Dirent(uint64_t ino, uint8_t type, std::string_view name, uint16_t reclen = 0) {
  const size_t natural = (19 + name.size() + 1 + 7) & ~size_t{7};
  const uint16_t len = reclen != 0 ? reclen : static_cast<uint16_t>(natural);
  std::vector<uint8_t> b(natural, 0);
  std::memcpy(b.data(), &ino, 8);
  std::memcpy(b.data() + 16, &len, 2);
  b[18] = type;
  for (size_t i = 0; i < name.size(); i++) b[19 + i] = static_cast<uint8_t>(name[i]);
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ForEachDirEntry, WholeRecordsOnlyAndNeverPastTheBuffer) {
  const auto a = Dirent(11, DT_DIR, "a.service");
  const auto dot = Dirent(12, DT_DIR, ".");
  const auto file = Dirent(13, DT_REG, "cgroup.procs");
  // A name that fills its record with no NUL: cut at the record's end.
  auto full = Dirent(14, DT_DIR, "abcde", 24);
  full.resize(24);
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    std::vector<std::pair<uint64_t, std::string>> want;  // (inode, name) in order
  } cases[] = {
      {"three records", Cat({a, dot, file}), {{11, "a.service"}, {12, "."}, {13, "cgroup.procs"}}},
      {"empty", {}, {}},
      {"header alone", std::vector<uint8_t>(a.begin(), a.begin() + 19), {}},
      {"length below the header ends the walk", Cat({Dirent(15, DT_DIR, "x", 19), a}), {}},
      {"length past the buffer ends the walk", Cat({a, Dirent(16, DT_DIR, "y", 200)}), {{11, "a.service"}}},
      {"name without NUL ends with its record", Cat({full, a}), {{14, "abcde"}, {11, "a.service"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that a sanitizer sees any read past the end.
    const std::vector<uint8_t> buf(c.buf);
    std::vector<std::pair<uint64_t, std::string>> got;
    forEachDirEntry(buf, [&](const DirEntry& d) {
      got.emplace_back(d.ino, std::string(d.name));
      return true;
    });
    EXPECT_EQ(got, c.want);
  }
  // The callback stops the walk.
  size_t calls = 0;
  forEachDirEntry(Cat({a, dot, file}), [&](const DirEntry& d) {
    calls++;
    EXPECT_EQ(d.type, DT_DIR);
    return false;
  });
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace attrib
