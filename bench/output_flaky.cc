// The delivery soak against a flaky collector: events offered at a steady
// rate to the writer with an HTTP sink (batch ids on), while a loopback
// collector fails a share of the requests at random in four ways (503, 429
// with Retry-After, an answer held past the sink's time limit, a dropped
// connection) and keeps the first copy of each Idempotency-Key. At the end it
// prints what was offered, what the collector holds (once each), what it got
// twice, what the agent counted, and the resident memory at the start and
// the end.
//
//   bench_output_flaky [seconds=60] [events/s=6000] [max_in_flight=4] [fail%=45]
//
// The full run the targets speak of is 900 s; CI-sized runs are shorter.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

#include "event/event.h"
#include "output/http_sink.h"
#include "output/test_server.h"
#include "output/writer.h"

namespace {

using namespace std::chrono_literals;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 6000;
  const int lanes = argc > 3 ? std::atoi(argv[3]) : 4;
  const int failPct = argc > 4 ? std::atoi(argv[4]) : 45;

  char tmpl[] = "/tmp/fw-bench-flaky-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;

  std::mutex mu;
  std::unordered_set<std::string> keys;
  std::unordered_map<std::string, int> kept;  // event number -> copies kept
  uint64_t repeats = 0, requests = 0, failed = 0;
  std::mt19937 rng(7);
  output::testing::TestServer::Options so;
  so.record = false;
  output::testing::TestServer srv(so);
  srv.SetHandler([&](const output::testing::Request& r) {
    std::lock_guard<std::mutex> lk(mu);
    requests++;
    output::testing::Response resp;
    const int roll = static_cast<int>(rng() % 100);
    if (roll < failPct) {
      failed++;
      switch (rng() % 4) {
        case 0: resp.status = 503; break;
        case 1:
          resp.status = 429;
          resp.extraHeaders = "Retry-After: 1\r\n";
          break;
        case 2: resp.delayMs = 2500; break;  // past the 2 s time limit
        default: resp.drop = true; break;
      }
      // The collector may or may not have kept it: it keeps it half the time.
      if (rng() % 2 == 0) return resp;
    }
    const std::string* key = r.Header("idempotency-key");
    if (key == nullptr || !keys.insert(*key).second) {
      repeats++;
      return resp;
    }
    // Event numbers from "message_text":"<n>".
    for (size_t at = r.decoded.find("\"message_text\":\""); at != std::string::npos;
         at = r.decoded.find("\"message_text\":\"", at + 1)) {
      const size_t from = at + 16;
      kept[r.decoded.substr(from, r.decoded.find('"', from) - from)]++;
    }
    return resp;
  });

  output::HTTPOptions ho;
  ho.compression = output::Compression::kZstd;
  ho.MaxInFlight = lanes;
  auto sink = output::NewHTTPSink(srv.url("/ingest"), "tok", 2s, {}, ho);
  if (!sink) {
    std::fprintf(stderr, "%s\n", sink.error().text().c_str());
    return 1;
  }
  output::Stats stats;
  output::Options o;
  o.SpoolDir = root + "/spool";
  o.MaxInFlight = lanes;
  o.BatchIDHost = "soak-host";
  o.QueueSize = 50000;
  auto w = output::Writer::New(std::shared_ptr<output::Sink>(std::move(*sink)), o, stats, nullptr);
  if (!w) return 1;
  (*w)->Start();

  const long rss0 = rssKiB();
  long rssMax = rss0;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t offered = 0;
  event::Event e;
  for (int s = 0; s < seconds; s++) {
    for (int k = 0; k < rate; k++) {
      const auto due = t0 + std::chrono::nanoseconds(
                                (int64_t{1000000000} * s) + int64_t{1000000000} * k / rate);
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
    rssMax = std::max(rssMax, rssKiB());
  }
  // What is delivered by the time offering ends, and after the writer's
  // drain, which spools the rest.
  const uint64_t sentAtEnd = stats.Sent.load();
  (*w)->Stop();

  std::lock_guard<std::mutex> lk(mu);
  uint64_t twice = 0;
  for (const auto& [id, n] : kept) twice += n > 1;
  const uint64_t dropped =
      stats.DroppedQueue.load() + stats.DroppedRate.load() + stats.DroppedSpool.load();
  std::printf(
      "seconds %d rate %d max_in_flight %d fail %d%%\n"
      "offered %lu delivered %zu (%.2f%%) kept twice %lu repeats dropped by key %lu\n"
      "agent: sent %lu (%lu when offering ended) spooled %lu dropped %lu (queue %lu, spool %lu) "
      "delivery_errors %lu "
      "retries %lu retry_after_pauses %lu\n"
      "collector: requests %lu failed %lu\n"
      "rss KiB: start %ld max %ld end %ld\n",
      seconds, rate, lanes, failPct, offered, kept.size(),
      100.0 * static_cast<double>(kept.size()) / static_cast<double>(offered), twice, repeats,
      stats.Sent.load(), sentAtEnd, stats.Spooled.load(), dropped, stats.DroppedQueue.load(),
      stats.DroppedSpool.load(), stats.DeliveryErrors.load(),
      stats.DeliveryRetries.load(), stats.RetryAfterPauses.load(), requests, failed, rss0, rssMax,
      rssKiB());
  std::filesystem::remove_all(root);
  // Nothing twice, and every event the agent counted as sent is held; the
  // collector may hold more (kept from a request whose answer was lost: the
  // agent still has those in its spool and will send them again, to be
  // dropped by key).
  return (twice == 0 && kept.size() >= stats.Sent.load()) ? 0 : 2;
}
