#include "download/transfer_pool.h"

namespace pixmora {

TransferPool::~TransferPool() {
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
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    more = idle_ < jobs_.size() && threads_.size() < most_;
  }
  changed_.notify_one();
  if (more) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void TransferPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    changed_.wait(lock, stop, [&] { return !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopped with nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace pixmora
