#include "download/transfer/transfer_pool.h"

#include <algorithm>

namespace pixmora {

TransferPool::~TransferPool() {
  {
    std::lock_guard lock(mutex_);
    // The jobs still queued run, whatever the cap was.
    running_ = most_;
  }
  for (std::jthread& thread : threads_) thread.request_stop();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  // The threads finish the jobs still queued, then end; jthread joins.
}

void TransferPool::submit(std::function<void()> job) {
  if (most_ <= 1) {
    job();
    return;
  }
  bool wake = false;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    bool room = busy_ < running_;
    wake = room && idle_ > 0;
    more = room && idle_ == 0 && threads_.size() < std::min(most_, running_);
  }
  // A job queued behind busy threads wakes nobody: the first of them to
  // end its job takes it.
  if (wake) changed_.notify_one();
  if (more) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void TransferPool::setRunning(size_t jobs) {
  jobs = std::clamp<size_t>(jobs, 1, std::max<size_t>(most_, 1));
  bool more = false;
  size_t make = 0;
  {
    std::lock_guard lock(mutex_);
    if (jobs == running_) return;
    more = jobs > running_;
    running_ = jobs;
    if (more && most_ > 1) {
      size_t wanted = std::min({jobs_.size(), running_ - std::min(busy_, running_), most_ - threads_.size()});
      make = wanted > idle_ ? wanted - idle_ : 0;
    }
  }
  if (more) changed_.notify_all();
  for (size_t i = 0; i < make; ++i) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void TransferPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Straight on to the next job queued when the cap allows; else wait.
    if (jobs_.empty() || busy_ >= running_) {
      ++idle_;
      changed_.wait(lock, stop, [&] { return !jobs_.empty() && busy_ < running_; });
      --idle_;
      if (jobs_.empty()) return;  // stopped with nothing left to do
      if (busy_ >= running_) continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    lock.lock();
    --busy_;
  }
}

}  // namespace pixmora
