#include "output/stdout_sink.h"

#include <algorithm>
#include <climits>

#include "base/io.h"

namespace output {

base::Status StdoutSink::Deliver(std::string_view body) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto st = splitter_.Split(body, elems_); !st) return st;
  return writeLines();
}

base::Status StdoutSink::DeliverBatch(const Batch& batch) {
  std::lock_guard<std::mutex> lk(mu_);
  elems_.clear();
  for (size_t i = 0; i < batch.size(); i++) elems_.push_back(batch.element(i));
  return writeLines();
}

base::Status StdoutSink::writeLines() {
  static const char kNewline = '\n';
  iov_.clear();
  for (std::string_view elem : elems_) {
    iov_.push_back({const_cast<char*>(elem.data()), elem.size()});
    iov_.push_back({const_cast<char*>(&kNewline), 1});
  }
  // One writev for the whole batch, unless it holds more buffers than one
  // call may take; chunks end on whole lines.
  constexpr size_t kMaxBuffers = IOV_MAX - IOV_MAX % 2;
  for (size_t at = 0; at < iov_.size(); at += kMaxBuffers) {
    const size_t n = std::min(kMaxBuffers, iov_.size() - at);
    if (auto st = base::WriteAllV(fd_, iov_.data() + at, static_cast<int>(n)); !st) {
      return base::Fail(base::ErrnoError("write " + name_, st.error().code));
    }
  }
  return {};
}

}  // namespace output
