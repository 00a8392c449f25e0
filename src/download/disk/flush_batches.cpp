#include "download/disk/flush_batches.h"

namespace pixmora {

FlushBatches::~FlushBatches() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  // The thread flushes for the jobs still waiting, then ends; jthread joins.
}

void FlushBatches::add(Job job) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  // The thread waits for the first job of a batch; the rest wait with it
  // for the gap to pass, and waking it for each would only cost a switch.
  if (first) changed_.notify_one();
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { work(stop); });
}

void FlushBatches::hurry() {
  {
    std::lock_guard lock(mutex_);
    hurry_ = true;
  }
  changed_.notify_one();
}

void FlushBatches::work(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::vector<Job> batch;
  Clock::time_point lastFlush;  // long ago
  while (true) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [&] { return !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped with nothing left to do
      changed_.wait_until(lock, stop, lastFlush + gap_, [&] { return hurry_; });
      hurry_ = false;
      batch.swap(jobs_);
    }
    lastFlush = Clock::now();
    Result<void> flushed = flush_();
    for (Job& job : batch) job(flushed);
    batch.clear();
  }
}

}  // namespace pixmora
