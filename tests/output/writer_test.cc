// The writer's counters, rate window, queue, batching, timers and hold-back,
// driven by a manual clock and a recording sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "output/spool.h"

#include "output/fakes.h"

namespace output {
namespace {

using namespace output::testing;

class OutputWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> Make(Options o) {
    auto w = Writer::New(sink, std::move(o), stats,
                         [this](const base::Error& e) {
                           std::lock_guard<std::mutex> lk(errMu);
                           errors.push_back(e.text());
                         },
                         &clock);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return w ? std::move(*w) : nullptr;
  }
  static Options Opts(int64_t batch, int64_t queue = 100, int64_t rate = 0) {
    Options o;
    o.BatchSize = batch;
    o.BatchInterval = 5s;
    o.QueueSize = queue;
    o.MaxPerSecond = rate;
    return o;
  }
  std::vector<std::vector<std::string>> Batches() {
    std::vector<std::vector<std::string>> out;
    for (auto& b : sink->accepted()) out.push_back(IdsOf(b));
    return out;
  }

  FakeClock clock;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  Stats stats;
  std::mutex errMu;
  std::vector<std::string> errors;
};

TEST_F(OutputWriterTest, NewNormalisesQueueAndRefusesUnusableTimings) {
  struct Case {
    int64_t queue;
    int64_t batch;
    std::chrono::nanoseconds interval;
    int64_t wantQueue;  // 0: New must fail
  } kCases[] = {
      {0, 10, 5s, 1000},  {-7, 10, 5s, 1000}, {1, 10, 5s, 1},
      {10, 0, 5s, 0},     {10, 10, 0s, 0},    {10, 10, -1s, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "queue=" << c.queue << " batch=" << c.batch
                                      << " interval=" << c.interval.count());
    Options o = Opts(c.batch, c.queue);
    o.BatchInterval = c.interval;
    Stats st;
    auto w = Writer::New(sink, o, st, nullptr, &clock);
    if (c.wantQueue == 0) {
      EXPECT_FALSE(w);
      continue;
    }
    ASSERT_TRUE(w);
    // The capacity shows in what a full queue gives up: exactly one event
    // past it.
    for (int64_t i = 0; i <= c.wantQueue; i++) (*w)->Enqueue(MakeEvent(int(i)));
    EXPECT_EQ(st.DroppedQueue.load(), 1u);
  }
}

// The window opens at construction and restarts at the first call one second
// or more after it opened; each restart resets the allowance, it does not add.
TEST_F(OutputWriterTest, RateLimitIsAFixedWindowFromTheFirstLateCall) {
  auto w = Make(Opts(100, 100, /*rate=*/3));
  int next = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; i++) w->Enqueue(MakeEvent(next++));
  };
  clock.Advance(500ms);
  send(5);  // 3 admitted, 2 refused
  EXPECT_EQ(stats.DroppedRate.load(), 2u);
  clock.Advance(499ms);  // 0.999 s into the window
  send(1);
  EXPECT_EQ(stats.DroppedRate.load(), 3u);
  // Status events ignore the exhausted allowance.
  w->EnqueueAlways(MakeEvent("status"));
  clock.Advance(201ms);  // 1.2 s: a new window opens here, with 3 tokens, not 3 + leftovers
  send(4);
  EXPECT_EQ(stats.DroppedRate.load(), 4u);
  clock.Advance(900ms);  // 0.9 s into the second window
  send(1);
  EXPECT_EQ(stats.DroppedRate.load(), 5u);
  clock.Advance(100ms);
  send(1);
  EXPECT_EQ(stats.DroppedRate.load(), 5u);

  EXPECT_EQ(stats.Emitted.load(), 13u);
  w->Start();
  w->Stop();
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{
                           {"0", "1", "2", "status", "6", "7", "8", "11"}}));
  EXPECT_EQ(stats.Sent.load(), 8u);
  EXPECT_EQ(stats.DroppedQueue.load(), 0u);
}

TEST_F(OutputWriterTest, NoRateLimitAtZeroOrBelow) {
  for (int64_t rate : {0, -1}) {
    SCOPED_TRACE(rate);
    Stats st;
    auto w = Writer::New(sink, Opts(10, 1000, rate), st, nullptr, &clock);
    ASSERT_TRUE(w);
    for (int i = 0; i < 500; i++) (*w)->Enqueue(MakeEvent(i));
    EXPECT_EQ(st.DroppedRate.load(), 0u);
    EXPECT_EQ(st.Emitted.load(), 500u);
  }
}

TEST_F(OutputWriterTest, FullQueueGivesUpOldestForEnqueueAndNewForEnqueueAlways) {
  auto w = Make(Opts(100, /*queue=*/3));
  for (int i = 1; i <= 5; i++) w->Enqueue(MakeEvent(i));
  EXPECT_EQ(stats.DroppedQueue.load(), 2u);
  w->EnqueueAlways(MakeEvent("status"));
  EXPECT_EQ(stats.DroppedQueue.load(), 3u);
  EXPECT_EQ(stats.Emitted.load(), 6u);
  w->Start();
  w->Stop();
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"3", "4", "5"}}));
}

// The ring keeps first-in first-out order across many laps, whatever its
// capacity, including the smallest; with one producer and the writer thread
// taking events as they come, nothing is lost or reordered, and a full ring
// only ever gives up its oldest events.
TEST_F(OutputWriterTest, QueueKeepsOrderAcrossLapsAtAnyCapacity) {
  for (int64_t queue : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(queue);
    auto rec = std::make_shared<FakeSink>();
    Stats st;
    auto made = Writer::New(rec, Opts(/*batch=*/5, queue), st, nullptr, &clock);
    ASSERT_TRUE(made);
    auto& w = *made;
    w->Start();
    constexpr int kEvents = 3000;
    for (int i = 0; i < kEvents; i++) w->Enqueue(MakeEvent(i));
    w->Stop();

    std::vector<int> ids;
    for (const auto& body : rec->accepted()) {
      for (const auto& id : IdsOf(body)) ids.push_back(std::stoi(id));
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an event left twice";
    EXPECT_EQ(ids.back(), kEvents - 1) << "the newest event must never be the one given up";
    EXPECT_EQ(st.Sent.load() + st.DroppedQueue.load(), uint64_t{kEvents});
    EXPECT_EQ(st.Sent.load(), ids.size());
  }
}

// A writer thread that has gone to sleep must wake for the next event at
// once, not at its next timer: with an hour-long flush period and batches of
// one, every event is delivered promptly, one after the other.
TEST_F(OutputWriterTest, IdleWriterWakesForEachEvent) {
  auto rec = std::make_shared<FakeSink>();
  Stats st;
  Options o = Opts(/*batch=*/1, /*queue=*/4);
  o.BatchInterval = std::chrono::hours(1);
  auto made = Writer::New(rec, o, st, nullptr);  // the real clock
  ASSERT_TRUE(made);
  auto& w = *made;
  w->Start();
  for (uint64_t i = 1; i <= 300; i++) {
    if (i % 2) {
      w->Enqueue(MakeEvent(int(i)));
    } else {
      w->EnqueueAlways(MakeEvent(int(i)));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (st.Sent.load() < i) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "event " << i << " never left";
      // Sometimes let the writer thread fall asleep before the next event.
      if (i % 3 == 0) std::this_thread::sleep_for(100us);
    }
  }
  w->Stop();
  EXPECT_EQ(st.Sent.load(), 300u);
}

TEST_F(OutputWriterTest, StopDrainsEverythingInFullBatches) {
  struct Case {
    int64_t batch;
    int events;
    std::vector<size_t> sizes;
  } kCases[] = {
      {4, 9, {4, 4, 1}},  // 2 x BatchSize + 1
      {4, 8, {4, 4}},
      {1, 3, {1, 1, 1}},
      {4, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "batch=" << c.batch << " events=" << c.events);
    sink = std::make_shared<FakeSink>();
    Stats st;
    auto w = Writer::New(sink, Opts(c.batch), st, nullptr, &clock);
    ASSERT_TRUE(w);
    for (int i = 0; i < c.events; i++) (*w)->Enqueue(MakeEvent(i));
    (*w)->Start();
    (*w)->Stop();
    std::vector<size_t> sizes;
    std::vector<std::string> all;
    for (auto& b : Batches()) {
      sizes.push_back(b.size());
      all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(all, c.events ? Range(0, c.events - 1) : std::vector<std::string>{});
    EXPECT_EQ(st.Sent.load(), static_cast<uint64_t>(c.events));
  }
}

// The body is exactly "[" + objects joined by "," + "]", as the encoder
// writes each object.
// An object that writes itself: a given text, with room to spare.
class Written final : public event::json::ObjectWriter {
 public:
  explicit Written(std::string text) : text_(std::move(text)) {}
  size_t Bound() const override { return text_.size() + 100; }
  char* Write(char* at) const override {
    std::memset(at, '#', Bound());  // all of its room may be overwritten
    std::memcpy(at, text_.data(), text_.size());
    return at + text_.size();
  }

 private:
  std::string text_;
};

// The last event arrives as the object its producer's writer writes,
// admitted first.
TEST_F(OutputWriterTest, BodyIsTheCompactArrayOfEncodedEvents) {
  auto w = Make(Opts(3));
  std::string want = "[";
  for (int i = 0; i < 3; i++) {
    auto e = MakeEvent(i);
    e->dns_domain = i == 1 ? "a<b>&\xff" : "";
    if (i) want += ",";
    want += event::ToJSON(*e);
    if (i < 2) {
      w->Enqueue(std::move(e));
    } else {
      ASSERT_TRUE(w->Admit());
      w->EnqueueAdmittedObject(Written(event::ToJSON(*e)));
    }
  }
  want += "]";
  w->Start();
  w->Stop();
  ASSERT_EQ(sink->calls().size(), 1u);
  EXPECT_EQ(sink->calls()[0].body, want);
  EXPECT_EQ(stats.Emitted.load(), 3u);
  EXPECT_EQ(stats.Sent.load(), 3u);
}

// An object whose writer fails, as an encoder out of room does.
class Unwritable final : public event::json::ObjectWriter {
 public:
  size_t Bound() const override { return 64; }
  char* Write(char*) const override { throw std::length_error("no room for the object"); }
};

// An event that cannot be encoded is given up and counted alone, with one
// report; the other events of its batch are delivered.
TEST_F(OutputWriterTest, UnencodableEventIsDroppedAloneAndReported) {
  struct Case {
    const char* name;
    std::vector<int> events;  // -1: one that cannot be encoded
    std::vector<std::vector<std::string>> batches;
  } kCases[] = {
      {"among others", {0, -1, 2, 3}, {{"0", "2", "3"}}},
      {"two in a batch", {-1, 1, -1, 3}, {{"1", "3"}}},
      {"alone", {-1}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<FakeSink>();
    stats.DroppedQueue = 0;
    stats.Sent = 0;
    errors.clear();
    auto w = Make(Opts(4));
    for (int id : c.events) {
      if (id >= 0) {
        w->Enqueue(MakeEvent(id));
      } else {
        ASSERT_TRUE(w->Admit());
        w->EnqueueAdmittedObject(Unwritable());
      }
    }
    w->Start();
    w->Stop();
    const auto bad = static_cast<uint64_t>(std::count(c.events.begin(), c.events.end(), -1));
    EXPECT_EQ(Batches(), c.batches);
    EXPECT_EQ(stats.Sent.load(), c.events.size() - bad);
    EXPECT_EQ(stats.DroppedQueue.load(), bad);
    EXPECT_EQ(errors, std::vector<std::string>{"marshal batch: no room for the object"});
  }
}

// Each event is encoded when it is handed over, by the thread handing it
// over, and its object travels in chunks that are reused as batches leave:
// every body is still exactly the events' objects as they were at hand-over,
// whatever their size, however they were handed over, across many chunks'
// worth of events.
TEST_F(OutputWriterTest, BodiesAreTheObjectsAsHandedOverAcrossChunkReuse) {
  auto w = Make(Opts(/*batch=*/4, /*queue=*/1000));
  w->Start();
  std::vector<std::string> want;
  event::Event reused;
  for (int i = 0; i < 2000; i++) {
    auto e = MakeEvent(i);
    switch (i % 5) {
      case 0:  // the smallest object there is
        e = std::make_unique<event::Event>();
        e->message_text = std::to_string(i);
        break;
      case 1:
        e->dns_domain = "we<ird>&\x01name\xff.example.test";
        e->network_icmp_type = 0;
        break;
      case 2:  // far larger than a chunk's share
        if (i % 100 == 2) e->error_message.assign(40000, 'e');
        break;
      default:
        break;
    }
    want.push_back(event::ToJSON(*e));
    // A full queue would give up events (that is tested elsewhere): on a
    // busy machine the producer waits for the writer thread to catch up.
    while (stats.QueueDepth.load() >= 900) std::this_thread::yield();
    switch (i % 4) {
      case 0:
        w->Enqueue(std::move(e));
        break;
      case 1:  // by reference, into one Event that is then reused
        reused = *e;
        w->Enqueue(reused);
        reused.message_text = "changed after the hand-over";
        break;
      case 2:
        w->EnqueueAlways(*e);
        break;
      default:
        ASSERT_TRUE(w->Admit());
        w->EnqueueAdmitted(std::move(e));
    }
  }
  w->Stop();

  std::vector<std::string> bodies;
  for (size_t from = 0; from < want.size(); from += 4) {
    std::string body = "[";
    for (size_t i = from; i < std::min(want.size(), from + 4); i++) {
      if (i > from) body += ",";
      body += want[i];
    }
    bodies.push_back(body + "]");
  }
  EXPECT_EQ(sink->accepted(), bodies);
  EXPECT_EQ(stats.Sent.load(), want.size());
}

// Producers on several threads, each encoding into chunks of its own that the
// writer thread releases and other threads take up again: every object that
// arrives is the one its event makes, byte for byte.
TEST_F(OutputWriterTest, ConcurrentProducersObjectsArriveIntact) {
  const auto build = [](event::Event& e, int t, int i) {
    e.Clear();
    e.Stamp("host-" + std::to_string(t), "0.5.6", event::Time(std::chrono::seconds(i)));
    e.operation = "dns-query";
    e.dns_answers.assign(static_cast<size_t>(i % 13) * 40, char('a' + t));
    if (i % 997 == 5) e.error_message.assign(30000, '!');
    e.message_text = std::to_string(t) + "-" + std::to_string(i);
  };
  auto w = Make(Opts(/*batch=*/7, /*queue=*/64));
  w->Start();
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++) {
    producers.emplace_back([&, t] {
      event::Event e;
      for (int i = 0; i < kEach; i++) {
        build(e, t, i);
        if (i % 2) {
          w->Enqueue(e);
        } else {
          w->Enqueue(std::make_unique<event::Event>(e));
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  w->Stop();

  JSONArraySplitter sp;
  uint64_t seen = 0;
  for (const auto& body : sink->accepted()) {
    std::vector<std::string_view> elems;
    ASSERT_TRUE(sp.Split(body, elems));
    const auto ids = IdsOf(body);
    ASSERT_EQ(ids.size(), elems.size());
    for (size_t k = 0; k < elems.size(); k++) {
      const size_t dash = ids[k].find('-');
      ASSERT_NE(dash, std::string::npos) << ids[k];
      event::Event e;
      build(e, std::stoi(ids[k].substr(0, dash)), std::stoi(ids[k].substr(dash + 1)));
      ASSERT_EQ(elems[k], event::ToJSON(e));
      seen++;
    }
  }
  EXPECT_EQ(seen, stats.Sent.load());
  EXPECT_EQ(stats.Sent.load() + stats.DroppedQueue.load(), uint64_t{kThreads * kEach});
}

// A sleeping writer thread is woken once half the queue is waiting even when
// the batch has far more room: a small queue must not overflow while the
// thread sleeps through a long flush period.
TEST_F(OutputWriterTest, SleepingWriterWakesBeforeASmallQueueFills) {
  auto rec = std::make_shared<FakeSink>();
  Stats st;
  Options o = Opts(/*batch=*/100, /*queue=*/4);
  o.BatchInterval = std::chrono::hours(1);
  auto made = Writer::New(rec, o, st, nullptr);  // the real clock
  ASSERT_TRUE(made);
  auto& w = *made;
  w->Start();
  for (int i = 0; i < 100; i++) {
    w->Enqueue(MakeEvent(i));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (st.QueueDepth.load() >= 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "event " << i << " left waiting";
      std::this_thread::sleep_for(100us);
    }
  }
  // The hundredth event filled the batch, which left at once.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (st.Sent.load() < 100) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the full batch never left";
    std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(st.DroppedQueue.load(), 0u);
  EXPECT_EQ(rec->calls().size(), 1u);
  w->Stop();
}

TEST_F(OutputWriterTest, FullBatchLeavesAtOnceAndPartialOnTheFlushTick) {
  auto w = Make(Opts(3));
  w->Start();
  Settle(clock);
  for (int i = 0; i < 4; i++) w->Enqueue(MakeEvent(i));
  Settle(clock);
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"0", "1", "2"}}));
  clock.Advance(4999ms);
  Settle(clock);
  EXPECT_EQ(sink->calls().size(), 1u);
  clock.Advance(1ms);
  Settle(clock);
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"0", "1", "2"}, {"3"}}));
  // Ticks with nothing batched call no sink.
  for (int i = 0; i < 3; i++) {
    clock.Advance(5s);
    Settle(clock);
  }
  EXPECT_EQ(sink->calls().size(), 2u);
  w->Stop();
  EXPECT_EQ(sink->calls().size(), 2u);
}

// After a refusal, timed flushes wait 12 flush periods since the last flush;
// full batches still leave at once; an accepted delivery ends the hold-back.
TEST_F(OutputWriterTest, HoldBackWhileDown) {
  auto w = Make(Opts(2));
  w->Start();
  sink->refuse = true;
  w->Enqueue(MakeEvent(1));
  clock.Advance(5s);  // flush tick at 5 s: refused, lastFlush = 5 s
  Settle(clock);
  ASSERT_EQ(sink->calls().size(), 1u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 1u);
  EXPECT_EQ(stats.DroppedSpool.load(), 1u);  // no spool directory
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "deliver to fake: status 503");

  w->Enqueue(MakeEvent(2));
  for (int tick = 2; tick <= 12; tick++) {  // ticks at 10 s .. 60 s: 55 s since the flush
    clock.Advance(5s);
    Settle(clock);
  }
  EXPECT_EQ(sink->calls().size(), 1u);

  // A full batch is not held back (and it moves lastFlush).
  w->Enqueue(MakeEvent(3));
  Settle(clock);
  ASSERT_EQ(sink->calls().size(), 2u);
  EXPECT_EQ(IdsOf(sink->calls()[1].body), (std::vector<std::string>{"2", "3"}));

  w->Enqueue(MakeEvent(4));
  sink->refuse = false;
  for (int i = 0; i < 11; i++) {
    clock.Advance(5s);
    Settle(clock);
  }
  EXPECT_EQ(sink->calls().size(), 2u);
  clock.Advance(5s);  // 12 periods after the full batch left
  Settle(clock);
  ASSERT_EQ(sink->calls().size(), 3u);
  EXPECT_EQ(IdsOf(sink->calls()[2].body), (std::vector<std::string>{"4"}));

  // Up again: the next partial batch leaves on the next tick.
  w->Enqueue(MakeEvent(5));
  clock.Advance(5s);
  Settle(clock);
  EXPECT_EQ(sink->calls().size(), 4u);
  w->Stop();
  EXPECT_EQ(stats.Sent.load(), 2u);
  EXPECT_EQ(stats.DroppedSpool.load(), 3u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 2u);
}

// Beside the counters: the queue's depth, failed deliveries by cause and the
// time of the last accepted batch.
TEST_F(OutputWriterTest, QueueDepthFailuresByCauseAndLastDelivery) {
  auto w = Make(Opts(2, 3));
  for (int i = 1; i <= 4; i++) w->Enqueue(MakeEvent(i));  // not started: all wait
  EXPECT_EQ(stats.QueueDepth.load(), 3u);                 // the oldest was given up
  sink->refuse = true;
  w->Start();
  Settle(clock);  // one full batch refused, one event waits for the tick
  EXPECT_EQ(stats.QueueDepth.load(), 0u);
  uint64_t failures = 0;
  for (const auto& f : stats.DeliveryFailures) failures += f.load();
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(stats.DeliveryFailures[size_t(FailureCause::kHTTP5xx)].load(), 1u);
  EXPECT_EQ(stats.LastDeliveryUnixNanos.load(), 0);

  sink->refuse = false;
  clock.Advance(1s);
  w->Stop();  // the drain offers the held event and it is accepted
  EXPECT_EQ(stats.Sent.load(), 1u);
  EXPECT_EQ(stats.LastDeliveryUnixNanos.load(), clock.UnixNanos());
}

// The watchdog's view: progress is "now" while the writer waits for work,
// and stays at the start of a delivery for as long as that delivery hangs.
TEST_F(OutputWriterTest, LastProgressStaysAtTheStartOfAHangingDelivery) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  sink->onDeliver = [&] {
    calls++;
    while (!release) std::this_thread::sleep_for(100us);
  };
  auto w = Make(Opts(2));
  EXPECT_EQ(w->LastProgress(), clock.Now());
  w->Start();
  Settle(clock);
  EXPECT_EQ(w->LastProgress(), clock.Now());

  const auto began = clock.Now();
  for (int i = 0; i < 2; i++) w->Enqueue(MakeEvent(i));
  while (calls.load() == 0) std::this_thread::sleep_for(100us);
  clock.Advance(10min);
  EXPECT_EQ(w->LastProgress(), began);

  release = true;
  Settle(clock);
  EXPECT_EQ(w->LastProgress(), clock.Now());
  w->Stop();
  EXPECT_EQ(w->LastProgress(), clock.Now());
}

// Stop returns only once the writer thread has ended, also when another
// thread's Stop is still draining: a second call waits for the first.
TEST_F(OutputWriterTest, SecondStopReturnsOnlyAfterTheThreadHasEnded) {
  std::atomic<bool> release{false}, delivering{false}, delivered{false};
  sink->onDeliver = [&] {
    delivering = true;
    while (!release) std::this_thread::sleep_for(100us);
    delivered = true;
  };
  auto w = Make(Opts(1));
  w->Start();
  w->Enqueue(MakeEvent(0));
  while (!delivering) std::this_thread::sleep_for(100us);

  // The first Stop waits for the hanging delivery, on the fake clock's
  // polls, which is how the test sees that it has begun.
  const uint64_t polls = clock.idleWaits();
  std::thread first([&] { w->Stop(); });
  while (clock.idleWaits() <= polls) std::this_thread::sleep_for(100us);

  std::atomic<bool> endedFirst{false};
  std::thread second([&] {
    w->Stop();
    endedFirst = delivered.load();
  });
  // Time for a second Stop that does not wait to return.
  std::this_thread::sleep_for(50ms);
  release = true;
  second.join();
  first.join();
  EXPECT_TRUE(endedFirst) << "the second Stop returned while the writer thread still ran";
  EXPECT_EQ(stats.Sent.load(), 1u);
}

// Without a spool (a dry run) the writer keeps nothing and replays nothing,
// and since no replay could probe a down destination, every batch is still
// offered to the sink; a working directory full of spool-like files is never
// touched.
TEST_F(OutputWriterTest, WithoutSpoolEveryBatchIsOfferedAndNothingKeptOrReplayed) {
  char tmpl[] = "/tmp/fw-output-nospool-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  { std::ofstream(dir / "100-1.json") << "[old]"; }

  auto w = Make(Opts(2));
  w->Start();
  sink->refuse = true;
  for (int i = 0; i < 4; i++) w->Enqueue(MakeEvent(i));
  Settle(clock);
  EXPECT_EQ(sink->calls().size(), 2u);
  for (int tick = 0; tick < 4; tick++) {  // replay ticks at 15 s and 30 s
    clock.Advance(15s);
    Settle(clock);
  }
  EXPECT_EQ(sink->calls().size(), 2u);
  sink->refuse = false;
  for (int i = 4; i < 6; i++) w->Enqueue(MakeEvent(i));
  w->Stop();

  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"4", "5"}}));
  EXPECT_EQ(stats.DroppedSpool.load(), 4u);
  EXPECT_EQ(stats.Spooled.load(), 0u);
  EXPECT_EQ(stats.DeliveryErrors.load(), 2u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"100-1.json"}));
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

// Many producers against a small queue, a rate limit, a sink that refuses
// every third batch and a spool too small for all of them: every event ends
// up sent, spooled or counted as dropped, and the sink saw exactly the sent.
TEST_F(OutputWriterTest, AccountingBalancesUnderConcurrentProducers) {
  char tmpl[] = "/tmp/fw-output-acct-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  struct ThirdRefused final : Sink {
    std::atomic<int> n{0};
    std::atomic<uint64_t> accepted{0};
    base::Status Deliver(std::string_view body) override {
      if (n.fetch_add(1) % 3 == 2) return base::Fail("nope");
      accepted += IdsOf(body).size();
      return {};
    }
    std::string Describe() const override { return "third"; }
  };
  auto third = std::make_shared<ThirdRefused>();
  Options o = Opts(7, /*queue=*/50, /*rate=*/20000);
  o.SpoolDir = dir + "/spool";
  o.SpoolMaxBytes = 3 * 4096;
  auto made = Writer::New(third, o, stats, nullptr, &clock);
  ASSERT_TRUE(made);
  auto& w = *made;
  w->Start();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++) {
    producers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 5000; i++) {
        if (rng() % 50 == 0) {
          w->EnqueueAlways(MakeEvent(i));
        } else {
          w->Enqueue(MakeEvent(i));
        }
        if (rng() % 500 == 0) clock.Advance(300ms);
      }
    });
  }
  for (auto& p : producers) p.join();
  w->Stop();

  const uint64_t sent = stats.Sent, spooled = stats.Spooled, dq = stats.DroppedQueue,
                 dr = stats.DroppedRate, ds = stats.DroppedSpool;
  EXPECT_EQ(stats.Emitted.load(), 20000u);
  EXPECT_EQ(sent + spooled + dq + dr + ds, 20000u)
      << "sent=" << sent << " spooled=" << spooled << " dq=" << dq << " dr=" << dr
      << " ds=" << ds;
  EXPECT_EQ(third->accepted.load(), sent);
  uint64_t inSpool = 0;
  for (const auto& e : std::filesystem::directory_iterator(o.SpoolDir)) {
    inSpool += countFromName(e.path().filename().string());
  }
  EXPECT_EQ(inSpool, spooled);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace output
