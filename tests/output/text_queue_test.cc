// Encoded events in shared chunks: an object's bytes stay intact for as long
// as it is referenced, while its thread writes on, chunks are reused around
// it, and after the thread that wrote it has ended.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output/fakes.h"
#include "output/text_queue.h"

namespace output {
namespace {

using testing::MakeEvent;

// An object that writes itself: a given text.
class Written final : public event::json::ObjectWriter {
 public:
  explicit Written(std::string text) : text_(std::move(text)) {}
  size_t Bound() const override { return text_.size(); }
  char* Write(char* at) const override {
    std::memcpy(at, text_.data(), text_.size());
    return at + text_.size();
  }

 private:
  std::string text_;
};

// A held object keeps its chunk from being started over or handed to another
// thread, however many objects are written and released after it; objects
// too large to share a chunk come and go on their own. Objects encoded here
// and objects that write themselves share the thread's chunks.
TEST(OutputText, HeldObjectSurvivesChunkReuse) {
  auto first = MakeEvent("held");
  const Text held = EncodeText(*first);
  std::vector<Text> alsoHeld;
  std::vector<std::string> alsoWant;
  for (int i = 0; i < 3000; i++) {
    auto e = MakeEvent(i);
    // Now and then one far larger than a chunk's share.
    if (i % 500 == 7) e->error_message.assign(20000, 'x');
    const Text t = i % 3 == 1 ? WriteText(Written(event::ToJSON(*e))) : EncodeText(*e);
    ASSERT_EQ(t.view(), event::ToJSON(*e)) << i;
    if (i % 1000 == 3 || i % 500 == 7) {
      alsoHeld.push_back(t);
      alsoWant.push_back(event::ToJSON(*e));
    } else {
      ReleaseText(t);
    }
  }
  EXPECT_EQ(held.view(), event::ToJSON(*first));
  for (size_t i = 0; i < alsoHeld.size(); i++) {
    EXPECT_EQ(alsoHeld[i].view(), alsoWant[i]) << i;
    ReleaseText(alsoHeld[i]);
  }
  ReleaseText(held);
}

TEST(OutputText, OutlivesTheThreadThatWroteIt) {
  Text t;
  std::string want;
  std::thread([&] {
    auto e = MakeEvent("from a thread that is gone");
    t = EncodeText(*e);
    want = event::ToJSON(*e);
  }).join();
  EXPECT_EQ(t.view(), want);
  // Written on since, by this thread, into chunks the other one may have
  // left behind.
  for (int i = 0; i < 500; i++) ReleaseText(EncodeText(*MakeEvent(i)));
  EXPECT_EQ(t.view(), want);
  ReleaseText(t);
}

}  // namespace
}  // namespace output
