// The snapshot a handler holds for one observation: it keeps its
// configuration alive and unchanged while the same thread takes others (of
// the same store after a reload, or of another store) and a reload replaces
// the store's own.
#include "agent/config_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "agent/event_queue.h"
#include "config/config.h"

namespace agent {
namespace {

// Takes the reload's status events and forgets them.
class NullQueue : public EventQueue {
 public:
  void Enqueue(std::unique_ptr<event::Event>) override {}
  void EnqueueAlways(std::unique_ptr<event::Event>) override {}
};

class ConfigSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-config-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ferrowatch.yaml";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void WriteWindow(int seconds) {
    std::ofstream f(path_, std::ios::trunc);
    f << "host_name: testhost\noutput:\n  mode: stdout\naggregate:\n  window_seconds: "
      << seconds << "\n";
  }

  std::string dir_, path_;
};

TEST_F(ConfigSnapshotTest, HeldSnapshotOutlivesReloadsAndOtherStores) {
  WriteWindow(30);
  auto loaded = config::Load(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The first configuration tells when it is freed.
  bool freed = false;
  ConfigStore store(std::shared_ptr<const config::Config>(new config::Config(*loaded),
                                                          [&freed](const config::Config* c) {
                                                            freed = true;
                                                            delete c;
                                                          }),
                    path_);
  const auto defaults = std::make_shared<const config::Config>(config::Default());
  ConfigStore other(defaults, path_);
  NullQueue q;

  {
    const ConfigSnapshot first = store.current();
    EXPECT_EQ(first->Aggregate.WindowSeconds, 30);
    WriteWindow(9);
    store.reload("test", q);
    {
      // Taken while `first` is held: each answers for its own store and
      // generation, and none of them replaces what `first` reads.
      const ConfigSnapshot o = other.current();
      const ConfigSnapshot again = store.current();
      EXPECT_EQ(o->Aggregate.WindowSeconds, defaults->Aggregate.WindowSeconds);
      EXPECT_EQ(again->Aggregate.WindowSeconds, 9);
      EXPECT_FALSE(freed);
      EXPECT_EQ(first->Aggregate.WindowSeconds, 30);
    }
    EXPECT_FALSE(freed);
    EXPECT_EQ(first->Aggregate.WindowSeconds, 30);
  }
  // Nothing holds the first one now: the thread's next look lets it go.
  EXPECT_EQ(store.current()->Aggregate.WindowSeconds, 9);
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace agent
