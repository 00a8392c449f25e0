/*
 * Counts the bytes reported by sent() and, past the threshold, has one background thread run the
 * flush with the mutex released, so that callers can go on counting meanwhile.
 */
#include "download/disk/flush_ahead.h"

namespace pixmora {

FlushAhead::~FlushAhead() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void FlushAhead::sent(int64_t bytes) {
  std::lock_guard lock(mutex_);
  unflushed_ += bytes;
  if (unflushed_ < kBytes || flushing_) return;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](const std::stop_token& stop) { work(stop); });
  } else {
    changed_.notify_one();
  }
}

void FlushAhead::work(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [&] { return unflushed_ >= kBytes; });
    if (stop.stop_requested()) return;
    // Reset before the flush, so bytes sent during it count towards the next; if they reach
    // kBytes, the wait above returns at once, without a notify.
    unflushed_ = 0;
    flushing_ = true;
    lock.unlock();
    (void)flush_();
    lock.lock();
    flushing_ = false;
  }
}

}  // namespace pixmora
