#include "output/lanes.h"

#include <algorithm>
#include <random>

namespace output {

Lanes::Lanes(Sink& sink, LaneOptions opts, Stats& stats, std::function<void()> wake)
    : sink_(sink), opts_(opts), stats_(stats), wake_(std::move(wake)) {
  for (int i = 0; i < opts_.lanes; i++) threads_.emplace_back([this] { run(); });
}

Lanes::~Lanes() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    giveUp_ = std::chrono::steady_clock::time_point::min();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Lanes::Submit(LaneJob job) {
  busy_++;
  {
    std::lock_guard<std::mutex> lk(mu_);
    todo_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::vector<LaneJob> Lanes::Wait(std::chrono::steady_clock::time_point until) {
  std::vector<LaneJob> out;
  {
    std::unique_lock<std::mutex> lk(mu_);
    doneCv_.wait_until(lk, until, [&] { return !done_.empty(); });
    out.swap(done_);
  }
  busy_ -= out.size();
  return out;
}

std::vector<LaneJob> Lanes::Take() {
  std::vector<LaneJob> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    out.swap(done_);
  }
  busy_ -= out.size();
  return out;
}

void Lanes::GiveUpAt(std::chrono::steady_clock::time_point when) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    giveUp_ = std::min(giveUp_, when);
  }
  cv_.notify_all();
}

void Lanes::run() {
  // Each lane draws its own jitter, so that lanes refused together do not
  // come back together.
  std::minstd_rand rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  for (;;) {
    LaneJob job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !todo_.empty(); });
      if (todo_.empty()) return;
      job = std::move(todo_.front());
      todo_.pop_front();
    }
    std::chrono::nanoseconds backoff = opts_.backoff;
    for (int attempt = 1;; attempt++) {
      job.status = job.spoolName.empty() ? sink_.DeliverBatch(job.batch)
                                         : sink_.DeliverWithID(job.body, job.id);
      if (job.status) break;
      job.cause = sink_.LastFailureCause();
      job.permanent = sink_.LastRefusalPermanent();
      job.retryAfter = std::min(sink_.LastRetryAfter(), opts_.maxRetryAfter);
      stats_.DeliveryFailures[static_cast<size_t>(job.cause)].fetch_add(1,
                                                                        std::memory_order_relaxed);
      if (job.permanent || attempt >= opts_.attempts) break;
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::nano>(static_cast<double>(backoff.count()) *
                                                   jitter(rng)));
      if (job.retryAfter > wait) {
        wait = job.retryAfter;
        stats_.RetryAfterPauses.fetch_add(1, std::memory_order_relaxed);
      }
      backoff = std::min(backoff * 2, opts_.maxBackoff);
      const auto until = std::chrono::steady_clock::now() + wait;
      std::unique_lock<std::mutex> lk(mu_);
      // A wait that would end past the give-up time is not begun: the job
      // goes back refused, to be spooled, instead.
      if (until >= giveUp_) break;
      cv_.wait_until(lk, until, [&] { return std::chrono::steady_clock::now() >= giveUp_; });
      if (std::chrono::steady_clock::now() >= giveUp_) break;
      stats_.DeliveryRetries.fetch_add(1, std::memory_order_relaxed);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_.push_back(std::move(job));
    }
    doneCv_.notify_all();
    if (wake_) wake_();
  }
}

}  // namespace output
