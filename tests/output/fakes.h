// Test doubles for the output writer: a manual clock, a recording sink, and
// small helpers to build events and read batch bodies.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event/event.h"
#include "output/json_array.h"
#include "output/writer.h"

namespace output::testing {

using namespace std::chrono_literals;

// A directory of the test's own under /tmp, named after `prefix` and removed
// with everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "fw-output") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;  // empty when it could not be made
};

// A clock that moves only when told. The writer's waits poll every
// millisecond of real time, so an Advance is noticed promptly.
class FakeClock final : public Clock {
 public:
  static constexpr int64_t kUnixBase = 1700000000000000000;  // 19 digits

  Mono Now() override { return Mono(std::chrono::nanoseconds(now_.load())); }
  int64_t UnixNanos() override { return kUnixBase + now_.load(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 Mono deadline) override {
    // Only a wait that will really block counts as "idle": the caller has
    // then seen the current time and handled everything due by it.
    if (Now() >= deadline) return;
    idleWaits_.fetch_add(1);
    cv.wait_for(lk, 1ms);
  }

  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }
  uint64_t idleWaits() const { return idleWaits_.load(); }

 private:
  std::atomic<int64_t> now_{int64_t{1} << 40};  // far from zero
  std::atomic<uint64_t> idleWaits_{0};
};

// Waits (in real time) until the writer thread has gone idle after whatever
// the test did last: it has taken every queued event and handled every timer
// due by the fake clock's current time.
inline void Settle(FakeClock& clock) {
  const uint64_t w0 = clock.idleWaits();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (clock.idleWaits() <= w0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "writer thread never went idle";
    std::this_thread::sleep_for(200us);
  }
}

// Records every body; refuses while `refuse` is set.
class FakeSink final : public Sink {
 public:
  std::atomic<bool> refuse{false};
  std::atomic<bool> aborted{false};
  // Runs inside Deliver, on the writer thread (e.g. to move a fake clock).
  std::function<void()> onDeliver;

  // Set before Start: this body is refused for good, whatever `refuse` says.
  std::string refuseForGood;

  // Set before a delivery: the Retry-After its refusal carries.
  std::atomic<int64_t> retryAfterNanos{0};

  base::Status Deliver(std::string_view body) override { return take(body, ""); }
  base::Status DeliverWithID(std::string_view body, std::string_view id) override {
    return take(body, id);
  }
  base::Status DeliverBatch(const Batch& batch) override { return take(batch.body(), batch.id()); }
  std::chrono::nanoseconds LastRetryAfter() const override {
    return std::chrono::nanoseconds(retryAfterNanos.load());
  }
  bool LastRefusalPermanent() const override { return permanent_; }
  FailureCause LastFailureCause() const override {
    return permanent_ ? FailureCause::kHTTP4xx : FailureCause::kHTTP5xx;
  }
  void Abort() override { aborted = true; }
  std::string Describe() const override { return "fake"; }

  struct Call {
    std::string body;
    bool accepted;
    std::string id;  // the batch id it came with; empty: none
  };
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<std::string> accepted() {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.accepted) out.push_back(c.body);
    }
    return out;
  }

 private:
  base::Status take(std::string_view body, std::string_view id) {
    if (onDeliver) onDeliver();
    std::lock_guard<std::mutex> lk(mu_);
    permanent_ = !refuseForGood.empty() && body == refuseForGood;
    calls_.push_back({std::string(body), !refuse.load() && !permanent_, std::string(id)});
    if (permanent_) return base::Fail("deliver to fake: status 400");
    if (refuse.load()) return base::Fail("deliver to fake: status 503");
    return {};
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  bool permanent_ = false;  // writer thread only
};

// An event whose message_text carries `id`, so bodies can be traced back.
inline std::unique_ptr<event::Event> MakeEvent(const std::string& id) {
  auto e = std::make_unique<event::Event>();
  e->Stamp("host-a", "0.5.6", event::Time(std::chrono::seconds(1740816930)));
  e->operation = "network-connection";
  e->outcome = "success";
  e->ip_src_address = "192.0.2.1";
  e->ip_src_port = 40000;
  e->ip_dst_address = "198.51.100.7";
  e->ip_dst_port = 443;
  e->network_protocol = "TCP";
  e->message_text = id;
  return e;
}
inline std::unique_ptr<event::Event> MakeEvent(int id) { return MakeEvent(std::to_string(id)); }

// The body of a batch of MakeEvent(from) .. MakeEvent(to).
inline std::string BodyOf(int from, int to) {
  std::string body = "[";
  for (int i = from; i <= to; i++) {
    if (i > from) body += ",";
    body += event::ToJSON(*MakeEvent(i));
  }
  return body + "]";
}

// The message_text of every event in a body, in order.
inline std::vector<std::string> IdsOf(std::string_view body) {
  JSONArraySplitter sp;
  std::vector<std::string_view> elems;
  std::vector<std::string> ids;
  EXPECT_TRUE(sp.Split(body, elems)) << body;
  for (auto el : elems) {
    const std::string key = "\"message_text\":\"";
    const size_t at = el.find(key);
    if (at == std::string_view::npos) {
      ids.emplace_back();
      continue;
    }
    const size_t from = at + key.size();
    ids.emplace_back(el.substr(from, el.find('"', from) - from));
  }
  return ids;
}

inline std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; i++) v.push_back(std::to_string(i));
  return v;
}

}  // namespace output::testing
