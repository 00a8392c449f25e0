#include "download/progress_task.h"

#include <chrono>

namespace pixmora {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProgressTask::ProgressTask(StatusStream& stream, Context runCtx)
    : stream_(stream), runCtx_(std::move(runCtx)), thread_([this](std::stop_token stop) {
        loop(stop);
      }) {}

ProgressTask::~ProgressTask() {
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void ProgressTask::begin(const Status& progress, const CounterWriter& counter) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
  startBytes_ = progress.DownloadedBytes;
  counter_ = &counter;
  armed_ = true;
  ++transfer_;
  changed_.notify_all();
}

void ProgressTask::end() {
  std::unique_lock lock(mutex_);
  armed_ = false;
  counter_ = nullptr;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !offering_; });
}

void ProgressTask::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [&] { return armed_; })) return;
    uint64_t transfer = transfer_;
    auto nextTick = Clock::now() + 50ms;
    while (armed_ && transfer_ == transfer) {
      bool disarmed = changed_.wait_until(lock, stop, nextTick, [&] {
        return !armed_ || transfer_ != transfer;
      });
      if (stop.stop_requested()) return;
      if (disarmed) break;
      Status record = progress_;
      record.DownloadedBytes = startBytes_ + counter_->GetCount();
      offering_ = true;
      lock.unlock();
      stream_.offer(record, runCtx_);
      lock.lock();
      offering_ = false;
      changed_.notify_all();
      // A tick that fell due during the offer is held and fires at once;
      // any further ones are dropped.
      nextTick = std::max(nextTick + 50ms, Clock::now());
    }
  }
}

}  // namespace pixmora
