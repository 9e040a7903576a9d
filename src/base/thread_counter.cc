#include "base/thread_counter.h"

#include <mutex>
#include <vector>

namespace base {
namespace {

// Lines free to take; the mutex also orders a line's last plain store by a
// thread that ends before the first add of the thread that takes it next.
std::mutex freeMu;
std::vector<unsigned>& freeLines() {
  static std::vector<unsigned>* lines = [] {
    auto* v = new std::vector<unsigned>;
    // The last line is the shared one: never handed out to own.
    for (unsigned i = kThreadCounterLines - 1; i-- > 0;) v->push_back(i);
    return v;
  }();
  return *lines;
}

struct Claim {
  unsigned line = kThreadCounterLines - 1;
  Claim() {
    std::lock_guard lock(freeMu);
    auto& f = freeLines();
    if (!f.empty()) {
      line = f.back();
      f.pop_back();
    }
  }
  ~Claim() {
    if (line + 1 == kThreadCounterLines) return;
    std::lock_guard lock(freeMu);
    freeLines().push_back(line);
  }
};

}  // namespace

unsigned ThreadCounterLine() {
  thread_local Claim claim;
  return claim.line;
}

}  // namespace base
