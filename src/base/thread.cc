/*
 * Blocks signals for a scope, keeping the previous mask in old_.
 */
#include "base/thread.h"

#include <pthread.h>

namespace base {

ScopedSignalBlock::ScopedSignalBlock() : ScopedSignalBlock({SIGINT, SIGTERM, SIGHUP}) {}

ScopedSignalBlock::ScopedSignalBlock(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

// Restoring the whole mask, rather than unblocking, keeps signals blocked that an enclosing scope
// had blocked.
ScopedSignalBlock::~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace base
