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

// begin() and end() never wake the task: most files take less than a
// tick, and a wake-up per file would cost more than the file. The task
// looks in on its own every few milliseconds instead, and end() waits only
// when an offer is under way.
void ProgressTask::begin(const Status& progress, const CounterWriter& counter) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
  startBytes_ = progress.DownloadedBytes;
  counter_ = &counter;
  armed_ = true;
  ++transfer_;
  firstTick_ = Clock::now() + 50ms;
}

void ProgressTask::end() {
  std::unique_lock lock(mutex_);
  armed_ = false;
  counter_ = nullptr;
  if (offering_) changed_.wait(lock, [&] { return !offering_; });
}

void ProgressTask::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  uint64_t ticking = 0;  // the transfer whose ticks are counted in nextTick
  auto nextTick = Clock::now();
  while (!stop.stop_requested()) {
    if (armed_ && transfer_ != ticking) {
      ticking = transfer_;
      nextTick = firstTick_;
    }
    auto wakeAt = armed_ ? nextTick : Clock::now() + kIdlePoll;
    changed_.wait_until(lock, stop, wakeAt, [] { return false; });
    if (stop.stop_requested()) return;
    if (!armed_ || transfer_ != ticking || Clock::now() < nextTick) continue;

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

}  // namespace pixmora
