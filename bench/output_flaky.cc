// The delivery soak against a flaky collector: events offered at a steady
// rate to the writer with an HTTP sink (batch ids on), while a loopback
// collector fails a share of the requests at random in four ways (503, 429
// with Retry-After, an answer held past the sink's time limit, a dropped
// connection) and keeps the first copy of each Idempotency-Key.
//
// The collector runs in a child process of its own, so that the resident
// memory sampled here (every 10 s) is the agent side's alone. Once offering
// ends the writer keeps running, with nothing new, until everything offered
// is accounted for (sent, dropped or quarantined) or `settle` seconds have
// passed, as an agent that goes on running would; then it stops. The report
// gives what was offered, what the collector holds (once each) at the end of
// offering and at the end, what it got twice, what the agent counted, the
// share of the lanes' time spent in requests, and the memory samples.
//
//   bench_output_flaky [seconds=60] [events/s=6000] [max_in_flight=4] [fail%=45]
//                      [batch_size=500] [timeout_ms=2000] [settle=120]
//
// The full run the targets speak of is 900 s; CI-sized runs are shorter.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/io.h"
#include "event/event.h"
#include "output/http_sink.h"
#include "output/test_server.h"
#include "output/writer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// What the collector process reports when asked.
struct Held {
  uint64_t kept = 0, twice = 0, repeats = 0, requests = 0, failed = 0;
};

bool readLine(int fd, std::string* line) {
  line->clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// The collector's process: serves until its command pipe closes, answering
// each "?" line with one report line.
[[noreturn]] void runCollector(int cmdFd, int reportFd, int portFd, int failPct) {
  std::mutex mu;
  std::unordered_set<std::string> keys;
  std::unordered_map<std::string, int> kept;  // event number -> copies kept
  Held h;
  std::mt19937 rng(7);
  output::testing::TestServer::Options so;
  so.record = false;
  output::testing::TestServer srv(so);
  srv.SetHandler([&](const output::testing::Request& r) {
    std::lock_guard<std::mutex> lk(mu);
    h.requests++;
    output::testing::Response resp;
    const int roll = static_cast<int>(rng() % 100);
    if (roll < failPct) {
      h.failed++;
      switch (rng() % 4) {
        case 0: resp.status = 503; break;
        case 1:
          resp.status = 429;
          resp.extraHeaders = "Retry-After: 1\r\n";
          break;
        case 2: resp.delayMs = 2500; break;  // past the sink's time limit
        default: resp.drop = true; break;
      }
      // The collector may or may not have kept it: it keeps it half the time.
      if (rng() % 2 == 0) return resp;
    }
    const std::string* key = r.Header("idempotency-key");
    if (key == nullptr || !keys.insert(*key).second) {
      h.repeats++;
      return resp;
    }
    // Event numbers from "message_text":"<n>".
    for (size_t at = r.decoded.find("\"message_text\":\""); at != std::string::npos;
         at = r.decoded.find("\"message_text\":\"", at + 1)) {
      const size_t from = at + 16;
      if (++kept[r.decoded.substr(from, r.decoded.find('"', from) - from)] == 2) h.twice++;
    }
    return resp;
  });
  const std::string port = std::to_string(srv.port()) + "\n";
  (void)base::WriteAll(portFd, port);
  ::close(portFd);
  std::string line;
  while (readLine(cmdFd, &line)) {
    std::string out;
    {
      std::lock_guard<std::mutex> lk(mu);
      h.kept = kept.size();
      char buf[256];
      std::snprintf(buf, sizeof buf, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                    h.kept, h.twice, h.repeats, h.requests, h.failed);
      out = buf;
    }
    (void)base::WriteAll(reportFd, out);
  }
  // Exits without tearing the server down: its connection threads may sit
  // in a held answer.
  std::_Exit(0);
}

// The HTTP sink, timed: how long the lanes spend in requests, and how many
// ended at the time limit.
class TimedSink final : public output::Sink {
 public:
  explicit TimedSink(std::unique_ptr<output::HTTPSink> s) : s_(std::move(s)) {}
  base::Status Deliver(std::string_view body) override {
    return timed([&] { return s_->Deliver(body); });
  }
  base::Status DeliverWithID(std::string_view body, std::string_view id) override {
    return timed([&] { return s_->DeliverWithID(body, id); });
  }
  base::Status DeliverBatch(const output::Batch& b) override {
    return timed([&] { return s_->DeliverBatch(b); });
  }
  bool LastRefusalPermanent() const override { return s_->LastRefusalPermanent(); }
  output::FailureCause LastFailureCause() const override { return s_->LastFailureCause(); }
  std::chrono::nanoseconds LastRetryAfter() const override { return s_->LastRetryAfter(); }
  void Abort() override { s_->Abort(); }
  std::string Describe() const override { return s_->Describe(); }

  std::atomic<uint64_t> busyNanos{0}, attempts{0}, maxNanos{0};

 private:
  template <class F>
  base::Status timed(F f) {
    const auto t0 = Clock::now();
    base::Status st = f();
    const auto took = static_cast<uint64_t>((Clock::now() - t0).count());
    busyNanos += took;
    attempts++;
    for (uint64_t m = maxNanos.load(); took > m && !maxNanos.compare_exchange_weak(m, took);) {
    }
    return st;
  }
  std::unique_ptr<output::HTTPSink> s_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 6000;
  const int lanes = argc > 3 ? std::atoi(argv[3]) : 4;
  const int failPct = argc > 4 ? std::atoi(argv[4]) : 45;
  const int batchSize = argc > 5 ? std::atoi(argv[5]) : 500;
  const int timeoutMs = argc > 6 ? std::atoi(argv[6]) : 2000;
  const int settle = argc > 7 ? std::atoi(argv[7]) : 120;

  // The collector first, before this process has any thread.
  int cmd[2], report[2], portPipe[2];
  if (::pipe(cmd) != 0 || ::pipe(report) != 0 || ::pipe(portPipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(cmd[1]);
    ::close(report[0]);
    ::close(portPipe[0]);
    runCollector(cmd[0], report[1], portPipe[1], failPct);
  }
  ::close(cmd[0]);
  ::close(report[1]);
  ::close(portPipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::string portLine;
  if (!readLine(portPipe[0], &portLine)) return 1;
  const auto ask = [&] {
    Held h;
    std::string line;
    if (!base::WriteAll(cmd[1], "?\n") || !readLine(report[0], &line)) return h;
    std::sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
                &h.kept, &h.twice, &h.repeats, &h.requests, &h.failed);
    return h;
  };

  char tmpl[] = "/tmp/fw-bench-flaky-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;

  output::HTTPOptions ho;
  ho.Compress = output::Compression::kZstd;
  ho.MaxInFlight = lanes;
  auto http = output::NewHTTPSink("http://127.0.0.1:" + portLine + "/ingest", "tok",
                                  std::chrono::milliseconds(timeoutMs), {}, ho);
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().text().c_str());
    return 1;
  }
  auto sink = std::make_shared<TimedSink>(std::move(*http));
  output::Stats stats;
  output::Options o;
  o.BatchSize = batchSize;
  o.SpoolDir = root + "/spool";
  o.MaxInFlight = lanes;
  o.BatchIDHost = "soak-host";
  o.QueueSize = 50000;
  auto w = output::Writer::New(sink, o, stats, nullptr);
  if (!w) return 1;
  (*w)->Start();

  std::vector<long> rss{rssKiB()};
  const auto t0 = Clock::now();
  uint64_t offered = 0;
  event::Event e;
  for (int s = 0; s < seconds; s++) {
    for (int k = 0; k < rate; k++) {
      const auto due =
          t0 + std::chrono::nanoseconds((int64_t{1000000000} * s) + int64_t{1000000000} * k / rate);
      std::this_thread::sleep_until(due);
      e = event::Event{};
      e.Stamp("soak-host", "0.5.6", event::Clock::now());
      e.operation = "network-connection";
      e.outcome = "success";
      e.ip_src_address = "10.0.0.1";
      e.ip_dst_address = "198.51.100.7";
      e.ip_dst_port = 443;
      e.network_protocol = "TCP";
      e.message_text = std::to_string(offered++);
      (*w)->Enqueue(e);
    }
    if ((s + 1) % 10 == 0) rss.push_back(rssKiB());
  }
  const Held atEnd = ask();
  const uint64_t sentAtEnd = stats.Sent.load();
  const auto accounted = [&] {
    return stats.Sent.load() + stats.DroppedQueue.load() + stats.DroppedRate.load() +
           stats.DroppedSpool.load() + stats.Quarantined.load();
  };
  const auto settleFrom = Clock::now();
  while (accounted() < offered && Clock::now() - settleFrom < std::chrono::seconds(settle)) {
    std::this_thread::sleep_for(100ms);
  }
  const double settled = std::chrono::duration<double>(Clock::now() - settleFrom).count();
  (*w)->Stop();
  rss.push_back(rssKiB());
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const Held h = ask();
  ::close(cmd[1]);
  (void)::waitpid(child, nullptr, 0);

  const uint64_t dropped =
      stats.DroppedQueue.load() + stats.DroppedRate.load() + stats.DroppedSpool.load();
  const auto pct = [&](uint64_t n) {
    return 100.0 * static_cast<double>(n) / static_cast<double>(std::max<uint64_t>(1, offered));
  };
  uint64_t failures = 0;
  for (const auto& f : stats.DeliveryFailures) failures += f.load();
  std::printf(
      "seconds %d rate %d max_in_flight %d fail %d%% batch_size %d timeout_ms %d\n"
      "offered %" PRIu64 " delivered %" PRIu64 " (%.2f%%) when offering ended %" PRIu64
      " (%.2f%%), after %.1f s more\n"
      "kept twice %" PRIu64 " repeats dropped by key %" PRIu64 "\n"
      "agent: sent %" PRIu64 " (%" PRIu64 " when offering ended) spooled %" PRIu64
      " dropped %" PRIu64 " (queue %" PRIu64 ", spool %" PRIu64 ") quarantined %" PRIu64
      " unaccounted %" PRId64 "\n"
      "agent: delivery_errors %" PRIu64 " failed attempts %" PRIu64 " retries %" PRIu64
      " retry_after_pauses %" PRIu64 "\n"
      "requests %" PRIu64 " (collector failed %" PRIu64 "), lanes busy %.1f%% of their time, longest request %.2f s\n",
      seconds, rate, lanes, failPct, batchSize, timeoutMs, offered, h.kept, pct(h.kept),
      atEnd.kept, pct(atEnd.kept), settled, h.twice, h.repeats, stats.Sent.load(), sentAtEnd,
      stats.Spooled.load(), dropped, stats.DroppedQueue.load(), stats.DroppedSpool.load(),
      stats.Quarantined.load(), static_cast<int64_t>(offered - accounted() - stats.Spooled.load()),
      stats.DeliveryErrors.load(), failures, stats.DeliveryRetries.load(),
      stats.RetryAfterPauses.load(), sink->attempts.load(), h.failed,
      100.0 * static_cast<double>(sink->busyNanos.load()) / 1e9 / elapsed / lanes,
      static_cast<double>(sink->maxNanos.load()) / 1e9);
  std::printf("rss KiB (agent side, every 10 s): first %ld max %ld last %ld:", rss.front(),
              *std::max_element(rss.begin(), rss.end()), rss.back());
  for (long r : rss) std::printf(" %ld", r);
  std::printf("\n");
  std::filesystem::remove_all(root);
  // Nothing twice, and every event the agent counted as sent is held; the
  // collector may hold more (kept from a request whose answer was lost: the
  // agent still has those in its spool and will send them again, to be
  // dropped by key).
  return (h.twice == 0 && h.kept >= stats.Sent.load()) ? 0 : 2;
}
