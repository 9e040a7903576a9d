#include "output/lanes.h"

#include <algorithm>
#include <random>

namespace output {

Lanes::Lanes(Sink& sink, LaneOptions opts, Stats& stats, std::function<void()> wake)
    : sink_(sink), opts_(opts), stats_(stats), wake_(std::move(wake)) {
  for (int i = 0; i < opts_.Lanes; i++) threads_.emplace_back([this] { run(); });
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

namespace {

bool laterDue(const LaneJob& a, const LaneJob& b) { return a.due > b.due; }

}  // namespace

void Lanes::run() {
  // Each lane draws its own jitter, so that batches refused together do not
  // come back together.
  std::minstd_rand rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  const auto finish = [this](LaneJob job) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_.push_back(std::move(job));
    }
    doneCv_.notify_all();
    if (wake_) wake_();
  };
  for (;;) {
    LaneJob job;
    bool expired = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // A retry that is due comes first; past the give-up time a waiting
        // job goes back refused without another attempt.
        if (!waiting_.empty() && (waiting_.front().due <= now || now >= giveUp_)) {
          std::pop_heap(waiting_.begin(), waiting_.end(), laterDue);
          job = std::move(waiting_.back());
          waiting_.pop_back();
          expired = now >= giveUp_;
          break;
        }
        if (!todo_.empty()) {
          job = std::move(todo_.front());
          todo_.pop_front();
          job.backoff = opts_.Backoff;
          break;
        }
        if (stop_ && waiting_.empty()) return;
        if (waiting_.empty()) {
          cv_.wait(lk);
        } else {
          // A copy: the heap may be rearranged by another lane meanwhile.
          const auto until = std::min(waiting_.front().due, giveUp_);
          cv_.wait_until(lk, until);
        }
      }
    }
    if (expired) {
      finish(std::move(job));
      continue;
    }
    if (job.attempts > 0) stats_.DeliveryRetries.fetch_add(1, std::memory_order_relaxed);
    job.attempts++;
    job.status = job.spoolName.empty() ? sink_.DeliverBatch(job.batch)
                                       : sink_.DeliverWithID(job.body, job.id);
    if (job.status) {
      finish(std::move(job));
      continue;
    }
    job.cause = sink_.LastFailureCause();
    job.permanent = sink_.LastRefusalPermanent();
    job.retryAfter = std::min(sink_.LastRetryAfter(), opts_.MaxRetryAfter);
    stats_.DeliveryFailures[static_cast<size_t>(job.cause)].fetch_add(1,
                                                                      std::memory_order_relaxed);
    if (job.permanent || job.attempts >= opts_.Attempts) {
      finish(std::move(job));
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::nano>(static_cast<double>(job.backoff.count()) *
                                                 jitter(rng)));
    if (job.retryAfter > wait) {
      wait = job.retryAfter;
      stats_.RetryAfterPauses.fetch_add(1, std::memory_order_relaxed);
    }
    job.backoff = std::min(job.backoff * 2, opts_.MaxBackoff);
    job.due = std::chrono::steady_clock::now() + wait;
    bool queued = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A wait that would end past the give-up time is not begun: the job
      // goes back refused, to be spooled, instead.
      if (job.due < giveUp_) {
        waiting_.push_back(std::move(job));
        std::push_heap(waiting_.begin(), waiting_.end(), laterDue);
        queued = true;
      }
    }
    if (queued) {
      cv_.notify_one();
    } else {
      finish(std::move(job));
    }
  }
}

}  // namespace output
